/*
 * Checks command line arguments and converts durations and whole numbers, throwing UsageError with
 * a message for the user when it refuses one. The option check works on the raw argument list,
 * looks each option up in the CLI11 definitions, and builds its advice from a close name and a
 * shell-quoted command. The value parsers share one strict number reader, and their range errors
 * print the limits. Nothing is kept between calls.
 */
#include "ops/args.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>

#include "foundation/edit_distance.h"
#include "foundation/text.h"

namespace vesk {

namespace {

// The number must fill the whole text: "12x" stops at the x and gives none, as do an empty text, a
// leading space or "+", and a value too large for int64_t.
std::optional<int64_t> parse_whole(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Single-quoted for a POSIX shell when it holds anything but plain characters.
std::string shell_quoted(std::string_view s) {
  // An empty argument counts as not plain, because unquoted it would vanish from the command; it
  // becomes ''.
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-_./:=@%+,").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(s);
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  return "'" + replace_all(std::string(s), "'", "'\\''") + "'";
}

// CLI11 gives a plain flag a type size of 0, so only options that consume an argument pass.
bool takes_value(const CLI::Option& opt) { return opt.get_type_size_max() > 0; }

const CLI::Option* find_option(const CLI::App& app, std::string_view name) {
  for (const CLI::Option* opt : app.get_options()) {
    // Positionals carry no dashes and cannot match. CLI11 stores the other names without their
    // dashes, which are put back for the comparison.
    if (!opt->nonpositional()) continue;
    for (const auto& l : opt->get_lnames())
      if (name == "--" + l) return opt;
    for (const auto& s : opt->get_snames())
      if (name == "-" + s) return opt;
  }
  return nullptr;
}

std::vector<std::string> option_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* opt : app.get_options()) {
    // Hidden options are left out of suggestions, though find_option still recognizes them when
    // typed.
    if (opt->get_group().empty()) continue;  // hidden
    for (const auto& l : opt->get_lnames()) names.push_back("--" + l);
  }
  return names;
}

}  // namespace

std::string duration_text(int64_t secs) {
  // Zero needs its own case, since no unit below fits into it and the result would be empty.
  if (secs == 0) return "0s";
  std::string out;
  // Largest unit first, each taking what it can and leaving the remainder: 5400 gives "1h", then
  // 1800 gives "30m". Units that do not fit are skipped.
  for (auto [unit, size] : {std::pair{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}}) {
    if (secs >= size) {
      out += fmt::format("{}{}", secs / size, unit);
      secs %= size;
    }
  }
  return out;
}

int64_t parse_duration(std::string_view what, std::string_view text, int64_t min_secs, int64_t max_secs) {
  auto bad = [&] {
    return UsageError(fmt::format("{}: '{}' is not a duration; give whole seconds or a number with a unit: "
                                  "90s, 5m, 1h, 2d (or a sum such as 1h30m)",
                                  what, text));
  };
  if (text.empty()) throw bad();
  int64_t total = 0;
  std::string_view rest = text;
  // A negative whole number is well formed, so it gets the range message; "-5m" is not one and
  // fails in the loop as no duration.
  if (rest.front() == '-' && parse_whole(rest)) {
    throw UsageError(fmt::format("{}: {} is out of range; give a duration from {} to {}", what, text,
                                 duration_text(min_secs), duration_text(max_secs)));
  }
  while (!rest.empty()) {
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    // At most 15 digits fit int64_t with room to spare, so parse_whole cannot fail on them and its
    // result is dereferenced unchecked.
    if (n == 0 || n > 15) throw n == 0 ? bad() : UsageError(fmt::format("{}: '{}' is too long", what, text));
    int64_t value = *parse_whole(rest.substr(0, n));
    rest.remove_prefix(n);
    int64_t unit = 1;
    if (!rest.empty()) {
      switch (rest.front()) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        default: throw bad();
      }
      rest.remove_prefix(1);
    } else if (total != 0) {
      throw bad();  // "1h30": a bare number is only allowed alone
    }
    // For "1h30m" the total goes from 3600 to 3600 + 30 * 60 = 5400.
    total += value * unit;
    // Later parts could only add to the total, so the rest is not read, and the range error is
    // given even if malformed text follows.
    if (total > max_secs) break;
  }
  if (total < min_secs || total > max_secs)
    throw UsageError(fmt::format("{}: {} is out of range; give a duration from {} to {}", what, text,
                                 duration_text(min_secs), duration_text(max_secs)));
  return total;
}

int64_t parse_integer(std::string_view what, std::string_view text, int64_t min, int64_t max) {
  auto v = parse_whole(text);
  if (!v) throw UsageError(fmt::format("{}: '{}' is not a whole number", what, text));
  if (*v < min || *v > max) throw UsageError(fmt::format("{}: {} is out of range; give {} to {}", what, text, min, max));
  return *v;
}

void require_utf8(std::string_view what, std::string_view text) {
  if (!valid_utf8(text)) throw UsageError(fmt::format("{} is not valid UTF-8 text", what));
}

void require_id(std::string_view what, std::string_view id) {
  // Encoding comes first, then length, so an id echoed in the last message is valid UTF-8 of at
  // most kMaxIdBytes bytes.
  require_utf8(what, id);
  if (id.size() > kMaxIdBytes)
    throw UsageError(fmt::format("invalid listener id for {}: an id has at most {} bytes (this one has {})", what,
                                 kMaxIdBytes, id.size()));
  // The id is shown with its control characters escaped: a raw one could
  // end the line or start a terminal command.
  if (!is_plain_id(id))
    throw UsageError(fmt::format("invalid listener id \"{}\" for {}: an id is one plain name, without '/', '\\', "
                                 "':' or control characters, and not '.' or '..'",
                                 escape_controls(id), what));
}

std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& names) {
  std::optional<std::string> best;
  // Starting at 3 with a strict comparison admits at most two edits, and on a tie the earlier name
  // stays.
  size_t best_d = 3;
  for (const auto& n : names) {
    size_t d = edit_distance(word, n);
    if (d < best_d) {
      best_d = d;
      best = n;
    }
  }
  return best;
}

void check_options(const CLI::App& app, const std::vector<std::string>& args, std::string_view text_args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Whatever follows "--" is positional, so a leading dash there needs no check.
    if (a == "--") return;
    if (a.size() < 2 || a[0] != '-') continue;
    // Without "=" the name is the whole argument. For "--in=5m" it is "--in", and the differing
    // sizes show below that the value is attached, so the next argument is not skipped.
    std::string name = a.substr(0, a.find('='));
    if (const CLI::Option* opt = find_option(app, name)) {
      if (takes_value(*opt) && name.size() == a.size()) ++i;  // its value may start with '-'
      continue;
    }
    std::string text = fmt::format("unknown option '{}'", a);
    if (a.size() < 40 && a[1] == '-')
      if (auto near = closest(name, option_names(app))) text += fmt::format(" (did you mean {}?)", *near);
    // The suggested command moves the refused argument to the end: "-hi" among the arguments "a
    // -hi" of an app named "send" gives "send a -- -hi".
    if (!text_args.empty()) {
      std::string fixed = app.get_name();
      for (size_t j = 0; j < args.size(); ++j)
        if (j != i) fixed += " " + shell_quoted(args[j]);
      fixed += " -- " + shell_quoted(a);
      text += fmt::format(".\nA {} that starts with '-' goes after '--': {}", text_args, fixed);
    }
    throw UsageError(text);
  }
}

}  // namespace vesk
