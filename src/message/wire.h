// What travels between a sender and a listener, as bytes and text, with no
// socket in sight: the frame, the receipt byte, and the lines a frame's text
// starts with. The endpoint (endpoint.h) reads frames off connections and the
// sender (send.h) writes them; both encode and decode here.
//
// Frame, one per connection, sender to listener:
//   4 bytes  length L, unsigned big-endian, at most kMaxFrameBytes (16 MiB)
//   L bytes  UTF-8 text
// Receipt, listener to sender: one byte kReceiptByte (0x06), written once the
// listener has written the message out or stored it.
//
// The text of a frame, outermost first:
//   "__MESSAGE_ID__:" id "\n"     only to a listener that sends receipts (its
//                                 registry row says so); a one-way peer gets
//                                 the rest alone
//   "__REPLY_TO__:" sender "\n"   when the message has a sender
//   body
// A text whose first line is not a well-formed id line carries no id and is
// taken whole; one without the reply-to prefix, or with no line feed after
// it, has no sender and all of it is the body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vesk {

inline constexpr uint32_t kMaxFrameBytes = 16 * 1024 * 1024;
inline constexpr char kReceiptByte = '\x06';

// The frame of a text: its length in 4 bytes, then the text.
std::string encode_frame(std::string_view text);
// The length a frame's first 4 bytes announce (`head` holds at least 4).
uint32_t frame_length(std::string_view head);
// The text when the bytes start with a complete frame of valid UTF-8 no
// longer than kMaxFrameBytes (bytes after it are ignored); none otherwise.
std::optional<std::string> decode_frame(std::string_view bytes);

inline constexpr std::string_view kMessageIdPrefix = "__MESSAGE_ID__:";

std::string compose_message_id(std::string_view message_id, std::string_view rest);
// (id, rest) when the text starts with a well-formed id line (is_message_id);
// none otherwise.
std::optional<std::pair<std::string, std::string_view>> split_message_id(std::string_view text);

inline constexpr std::string_view kReplyToPrefix = "__REPLY_TO__:";

// "__REPLY_TO__:" + sender + "\n" + body.
std::string compose_reply_to(std::string_view sender, std::string_view body);
// (sender, body): the inverse; trailing line feeds of the body are dropped.
std::pair<std::string, std::string> split_reply_to(std::string_view text);

// The text our senders write for a message: reply-to framed with a final
// line feed, or body + line feed when there is no sender. A body without a
// sender that begins with the reply-to prefix gets an empty reply-to line
// first, so no listener reads a sender out of it: a body names no sender, on
// any road.
std::string wire_text(std::string_view sender_id, std::string_view body);
// (sender, body) as a listener reads them off wire_text: the sender as it
// is, the body without its trailing line feeds. A stored row becomes a
// delivery through this (stored_delivery, delivery.h), so a row its sender
// stored as it was sent and one the listener stored off the wire read the
// same, on every road.
std::pair<std::string, std::string> received_form(std::string_view sender, std::string_view body);
// (sender, body) as a listener read the frame a sender of an earlier build
// wrote, which did not mark a body beginning with the reply-to prefix: such
// a copy, stored by that sender under the same id, is the same message as
// the one the listener read off its frame.
std::pair<std::string, std::string> unmarked_frame_form(std::string_view sender, std::string_view body);
// Whether a frame can carry the message with its sender line and id line:
// at most kMaxFrameBytes (16 MiB) in all.
bool fits_a_frame(std::string_view sender_id, std::string_view body);

}  // namespace vesk
