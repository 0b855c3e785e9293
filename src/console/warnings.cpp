/*
 * Puts a formatted warning through its gate, if it has one, and writes what passes with the
 * priority and line style its entry calls for.
 */
#include "console/warnings.h"

#include <utility>

#include "console/console.h"

namespace vesk {

bool WarningGate::pass_cause(const std::string& line) {
  // Only the latest line is remembered, so A, B, A passes three times.
  if (last_line_ == line) return false;
  last_line_ = line;
  return true;
}

std::optional<uint64_t> WarningGate::pass_interval(Clock::time_point now, Clock::duration interval) {
  if (last_time_ && now - *last_time_ < interval) {
    // last_time_ stays put here, so a steady flood still gets a line per interval: with 10 s,
    // calls at 0, 3, 7 and 12 s return 0, none, none, 2.
    ++held_;
    return std::nullopt;
  }
  last_time_ = now;
  return std::exchange(held_, 0);
}

namespace warnings_detail {

void write(const WarningEntry& e, WarningGate* gate, std::string line) {
  if (gate && e.rate == WarningRate::once_per_cause && !gate->pass_cause(line)) return;
  if (gate && e.rate == WarningRate::per_interval) {
    auto held = gate->pass_interval(WarningGate::Clock::now(), e.interval);
    if (!held) return;
    if (*held) line += fmt::format(fmt::runtime(e.more), *held);
  }
  Priority priority = is_error_warning(e.id) ? Priority::err : Priority::warning;
  if (e.line == WarningLine::warning)
    print_warning(line, priority);
  else
    write_stderr(line + '\n', priority);
}

}  // namespace warnings_detail

}  // namespace vesk
