/*
 * Turns message text into framed bytes and back, and adds or strips the two optional prefix lines
 * inside a frame. On the way out the steps nest as wire_text, compose_message_id, encode_frame;
 * reading undoes them in reverse, and swapping two steps would leave a prefix line inside the
 * body. The functions share no state, and the decoding ones report bad input through an empty
 * optional or by treating the text as plain body.
 */
#include "message/wire.h"

#include "base/ids.h"
#include "foundation/text.h"

namespace vesk {

std::string encode_frame(std::string_view text) {
  uint32_t len = static_cast<uint32_t>(text.size());
  std::string out;
  out.reserve(4 + text.size());
  // Most significant byte first: a text of 258 bytes gets the length bytes 0, 0, 1, 2.
  out.push_back(static_cast<char>(len >> 24));
  out.push_back(static_cast<char>(len >> 16));
  out.push_back(static_cast<char>(len >> 8));
  out.push_back(static_cast<char>(len));
  out.append(text);
  return out;
}

uint32_t frame_length(std::string_view head) {
  // The step through unsigned char keeps bytes of 0x80 and above from being taken as negative
  // where char is signed.
  auto b = [&](size_t i) { return uint32_t{static_cast<unsigned char>(head[i])}; };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

std::optional<std::string> decode_frame(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  uint32_t len = frame_length(bytes);
  // At least 4 bytes are present here, so the subtraction cannot wrap.
  if (len > kMaxFrameBytes || bytes.size() - 4 < len) return std::nullopt;
  std::string text(bytes.substr(4, len));
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

std::string compose_message_id(std::string_view message_id, std::string_view rest) {
  std::string out(kMessageIdPrefix);
  out.append(message_id);
  out.push_back('\n');
  out.append(rest);
  return out;
}

std::optional<std::pair<std::string, std::string_view>> split_message_id(std::string_view text) {
  if (text.substr(0, kMessageIdPrefix.size()) != kMessageIdPrefix) return std::nullopt;
  std::string_view after = text.substr(kMessageIdPrefix.size());
  size_t lf = after.find('\n');
  if (lf == std::string_view::npos || !is_message_id(after.substr(0, lf))) return std::nullopt;
  // The id is copied, but the rest is a view into the caller's text and must not outlive it.
  return std::pair<std::string, std::string_view>{std::string(after.substr(0, lf)), after.substr(lf + 1)};
}

std::string compose_reply_to(std::string_view sender, std::string_view body) {
  std::string out(kReplyToPrefix);
  out.append(sender);
  out.push_back('\n');
  out.append(body);
  return out;
}

std::pair<std::string, std::string> split_reply_to(std::string_view text) {
  auto strip = [](std::string_view s) {
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return std::string(s);
  };
  if (text.substr(0, kReplyToPrefix.size()) == kReplyToPrefix) {
    std::string_view rest = text.substr(kReplyToPrefix.size());
    // Without a line feed the prefix counts as ordinary body text and control falls through to the
    // last return.
    if (size_t lf = rest.find('\n'); lf != std::string_view::npos)
      return {std::string(rest.substr(0, lf)), strip(rest.substr(lf + 1))};
  }
  return {"", strip(text)};
}

std::string wire_text(std::string_view sender_id, std::string_view body) {
  std::string text;
  if (!sender_id.empty() || body.substr(0, kReplyToPrefix.size()) == kReplyToPrefix)
    text = compose_reply_to(sender_id, body);
  else
    text = std::string(body);
  text.push_back('\n');
  return text;
}

std::pair<std::string, std::string> received_form(std::string_view sender, std::string_view body) {
  return split_reply_to(wire_text(sender, body));
}

std::pair<std::string, std::string> unmarked_frame_form(std::string_view sender, std::string_view body) {
  // For an empty sender and the body "__REPLY_TO__:bob\nhi" this gives ("bob", "hi"), while
  // received_form gives an empty sender and the whole body.
  return split_reply_to(sender.empty() ? std::string(body) : compose_reply_to(sender, body));
}

bool fits_a_frame(std::string_view sender_id, std::string_view body) {
  // Room is reserved for the longest id plus its line feed, so the answer does not depend on which
  // id is used.
  return wire_text(sender_id, body).size() + kMessageIdPrefix.size() + kMaxMessageIdBytes + 1 <= kMaxFrameBytes;
}

}  // namespace vesk
