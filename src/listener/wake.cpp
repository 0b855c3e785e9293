#include "listener/wake.h"

#include <algorithm>

#include "platform/env.h"
#include "platform/fs.h"

namespace vesk {

namespace {

using Steady = std::chrono::steady_clock;

bool shared(const WakeWatch& w, const WakeWatch::Armed& self, int watch) {
  return std::any_of(w.spots.begin(), w.spots.end(),
                     [&](const WakeWatch::Armed& a) { return &a != &self && a.watch == watch; });
}

void disarm(WakeWatch& w, WakeWatch::Armed& a) {
  if (a.watch >= 0 && !shared(w, a, a.watch)) w.watch->remove(a.watch);
  a.watch = -1;
  a.toward.clear();
}

// Watches the spot's directory, or while it is missing the nearest existing
// ancestor for the next name on the way to it. A directory that exists but
// cannot be watched leaves the spot unwatched: climbing past it would wait
// for a creation that never comes.
void arm(WakeWatch& w, WakeWatch::Armed& a) {
  disarm(w, a);
  fs::path at = a.spot.dir;
  std::string toward;
  // Bounded: each pass climbs one level or ends.
  for (int steps = 0; steps < 4096; ++steps) {
    if (platform::exists(at)) {
      auto kind = toward.empty() ? platform::WatchKind::entries : platform::WatchKind::created;
      auto watch = w.watch->add(at, kind);
      if (!watch) return;
      a.watch = *watch;
      a.toward = toward;
      // The next step may have appeared before the watch took hold.
      if (!toward.empty() && platform::exists(at / platform::path_from_utf8(toward))) {
        disarm(w, a);
        at = a.spot.dir;
        toward.clear();
        continue;
      }
      return;
    }
    if (!at.has_relative_path() || at.parent_path() == at) return;
    toward = platform::path_to_utf8(at.filename());
    at = at.parent_path();
  }
}

unsigned unwatched_checks(const WakeWatch& w) {
  unsigned checks = 0;
  for (const auto& a : w.spots)
    if (a.watch < 0) checks |= a.checks;
  return checks;
}

}  // namespace

WakeWatch open_wake_watch(std::vector<WatchSpot> spots) {
  WakeWatch w;
  w.next_sweep = Steady::now() + kSweepPeriod;
  auto off = platform::env_var(kNoWatchVar);
  if (off && !off->empty()) return w;
  auto watch = platform::open_dir_watch();
  if (!watch) return w;
  w.watch.emplace(std::move(*watch));
  for (auto& spot : spots) {
    WakeWatch::Armed a;
    for (const auto& [name, checks] : spot.entries) a.checks |= checks;
    a.spot = std::move(spot);
    w.spots.push_back(std::move(a));
  }
  for (auto& a : w.spots) arm(w, a);
  return w;
}

const platform::Socket* wake_waitable(const WakeWatch& w) { return w.watch ? &w.watch->waitable() : nullptr; }

bool watching(const WakeWatch& w) { return w.watch.has_value(); }

bool watches_every_check(const WakeWatch& w) { return w.watch && unwatched_checks(w) == 0; }

unsigned wake_checks(WakeWatch& w, bool notified, Steady::time_point now) {
  if (!w.watch) return kCheckAll;
  unsigned due = 0;
  if (now >= w.next_sweep) {
    due = kCheckAll;
    w.next_sweep = now + kSweepPeriod;
  }
  if (notified) {
    platform::DirEvents got = w.watch->read();
    if (got.overflow) due = kCheckAll;
    for (const auto& e : got.events) {
      for (auto& a : w.spots) {
        if (a.watch < 0 || a.watch != e.watch) continue;
        bool rearm = e.gone || (!a.toward.empty() && (e.name.empty() || e.name == a.toward));
        if (rearm) {
          // Whatever the directory held may have changed on the way.
          arm(w, a);
          due |= a.checks;
          continue;
        }
        if (!a.toward.empty()) continue;
        for (const auto& [name, checks] : a.spot.entries)
          if (e.name.empty() || e.name == name) due |= checks;
      }
    }
  }
  return due | unwatched_checks(w);
}

}  // namespace vesk
