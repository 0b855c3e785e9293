// A loop's deadlines: one optional instant per name, the name an enum whose
// last member is `count`. The loop waits until the nearest one (or less),
// then takes the ones whose time has come.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

namespace vesk {

template <typename Name>
class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;

  void at(Name n, Clock::time_point t) { due_[index(n)] = t; }
  void after(Name n, Clock::duration d) { at(n, Clock::now() + d); }
  // Keeps the earlier of the name's time and `t`; none leaves it as it is.
  void at_latest(Name n, std::optional<Clock::time_point> t) {
    auto& due = due_[index(n)];
    if (t) due = due ? std::min(*due, *t) : *t;
  }
  void clear(Name n) { due_[index(n)].reset(); }
  bool set(Name n) const { return due_[index(n)].has_value(); }
  std::optional<Clock::time_point> when(Name n) const { return due_[index(n)]; }

  // True once when the name's time has come; it is then not due again until set.
  bool take(Name n, Clock::time_point now) {
    auto& due = due_[index(n)];
    if (!due || now < *due) return false;
    due.reset();
    return true;
  }

  // The end of a wait that starts at `now` and lasts at most `longest`: the
  // nearest deadline when it comes sooner, and never before `now`.
  Clock::time_point until(Clock::time_point now, Clock::duration longest) const {
    Clock::time_point end = now + longest;
    for (const auto& due : due_)
      if (due) end = std::min(end, *due);
    return std::max(end, now);
  }
  // The wait itself: from `now` to until(now, longest).
  Clock::duration wait(Clock::time_point now, Clock::duration longest) const { return until(now, longest) - now; }

 private:
  static constexpr size_t kCount = static_cast<size_t>(Name::count);
  static size_t index(Name n) { return static_cast<size_t>(n); }
  std::array<std::optional<Clock::time_point>, kCount> due_{};
};

}  // namespace vesk
