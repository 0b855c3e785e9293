// The message id line of a frame. A sender that knows its listener sends
// receipts (the registry row says so) puts the message's id first in the
// frame's text:
//   "__MESSAGE_ID__:" id "\n" rest
// where rest is what any listener receives (a bare body or a reply-to framed
// text). Only such listeners get this form; a one-way peer gets the rest
// alone. A text whose first line is not a well-formed id line carries no id
// and is taken whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vesk {

inline constexpr std::string_view kMessageIdPrefix = "__MESSAGE_ID__:";

std::string compose_message_id(std::string_view message_id, std::string_view rest);
// (id, rest) when the text starts with a well-formed id line (is_message_id);
// none otherwise.
std::optional<std::pair<std::string, std::string_view>> split_message_id(std::string_view text);

}  // namespace vesk
