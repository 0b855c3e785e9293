// The one retry policy of every loop: a pause that doubles from `step` up to
// `cap` after each failure, spread at random so that many retriers (every
// relay of a fleet, every listener of a machine) do not try at the same
// instants. A success starts it over.
#pragma once

#include <chrono>

namespace vesk {

struct BackoffPolicy {
  // The pause before the first retry; zero retries at once.
  std::chrono::milliseconds first{0};
  // The pause after the first retry failed too; doubled after every later
  // failure.
  std::chrono::milliseconds step{50};
  // No pause is longer than this, jitter included.
  std::chrono::milliseconds cap{2000};
  // Each pause is drawn from [pause * (1 - jitter), pause]: 0 gives the exact
  // pauses (tests), 0.5 spreads them over their upper half.
  double jitter = 0.0;
};

class Backoff {
 public:
  explicit Backoff(BackoffPolicy policy) : policy_(policy) {}

  // The pause before the next try, counting one more failure.
  std::chrono::milliseconds next();
  // A try succeeded: the next failure waits `first` again.
  void reset() { failures_ = 0; }
  // Failures since the last success.
  int failures() const { return failures_; }

 private:
  BackoffPolicy policy_;
  int failures_ = 0;
};

}  // namespace vesk
