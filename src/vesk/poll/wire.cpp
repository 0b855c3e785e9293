/*
 * Puts a message id line in front of a frame's text and takes it off again.
 */
#include "vesk/poll/wire.h"

#include "common/base/ids.h"

namespace vesk {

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
  // The id is copied, but the rest is a view into the given text, which must outlive it.
  return std::pair<std::string, std::string_view>{std::string(after.substr(0, lf)), after.substr(lf + 1)};
}

}  // namespace vesk
