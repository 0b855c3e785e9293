#include "base/backoff.h"

#include <algorithm>
#include <random>

namespace vesk {

namespace {

std::chrono::milliseconds spread(std::chrono::milliseconds pause, double jitter) {
  if (jitter <= 0 || pause.count() <= 0) return pause;
  // Seeded once per thread from the system's random source: retriers on
  // different machines or processes draw different spreads.
  thread_local std::minstd_rand draw{std::random_device{}()};
  double low = static_cast<double>(pause.count()) * (1.0 - std::min(jitter, 1.0));
  std::uniform_real_distribution<double> pick(low, static_cast<double>(pause.count()));
  return std::chrono::milliseconds(static_cast<long long>(pick(draw)));
}

}  // namespace

std::chrono::milliseconds Backoff::next() {
  std::chrono::milliseconds pause = policy_.first;
  if (failures_ > 0) {
    // step * 2^(failures - 1), without overflow for any number of failures.
    pause = policy_.step;
    for (int i = 1; i < failures_ && pause < policy_.cap; ++i) pause *= 2;
  }
  if (failures_ < 1'000'000) ++failures_;
  return spread(std::min(pause, policy_.cap), policy_.jitter);
}

}  // namespace vesk
