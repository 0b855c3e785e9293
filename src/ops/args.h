// Argument checks of the command line that CLI11 does not make: durations
// with units, ranges, UTF-8, listener ids, and options it would take for
// something else. Every failure is a UsageError (exit status 64).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace vesk {

class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& text) : std::runtime_error(text) {}
};

// Longest duration any option takes: 100 years.
inline constexpr int64_t kMaxDurationSecs = int64_t{100} * 365 * 86400;
// The longest lifetime a listener takes (15 digits, about 31 million years):
// effectively unlimited, and the listener's deadline saturates rather than wraps.
inline constexpr int64_t kMaxLifetimeSecs = 999'999'999'999'999;
// Latest epoch accepted as a time: 9999-12-31T23:59:59Z.
inline constexpr int64_t kMaxEpoch = 253402300799;

// Whole seconds from "90", "90s", "5m", "1h", "2d" or a sum such as "1h30m".
// `what` names the option in the message.
int64_t parse_duration(std::string_view what, std::string_view text, int64_t min_secs, int64_t max_secs);
// A whole number in [min, max].
int64_t parse_integer(std::string_view what, std::string_view text, int64_t min, int64_t max);
// "1h30m" style text of a number of seconds, for messages.
std::string duration_text(int64_t secs);

// The text must be valid UTF-8.
void require_utf8(std::string_view what, std::string_view text);
// A listener id or sender name: valid UTF-8 and is_plain_id (one plain path
// component of at most kMaxIdBytes bytes, no control characters).
void require_id(std::string_view what, std::string_view id);

// Looks at the arguments before CLI11 does, so that an unknown option and a
// text that starts with "-" get a message that says what to do. `command` is
// the name shown in messages, `text_args` names the positional texts.
void check_options(const CLI::App& app, const std::vector<std::string>& args, std::string_view text_args);

// The known name closest to `word` (at most two edits away), if any.
std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& names);

}  // namespace vesk
