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
// A message's (sender, body) as the host sees it, whether it came in a frame
// or was stored by a sender as it was sent (an empty sender with the
// reply-to line still in the body, trailing line feeds): the one form in
// which two copies of a message are compared.
std::pair<std::string, std::string> host_form(std::string_view sender, std::string_view body);

// The text every listener gets for a message: reply-to framed with a final
// line feed, or body + line feed when there is no sender.
std::string wire_text(std::string_view sender_id, std::string_view body);
// Whether a frame can carry the message with its sender line and id line:
// at most kMaxFrameBytes (16 MiB) in all.
bool fits_a_frame(std::string_view sender_id, std::string_view body);

}  // namespace vesk
