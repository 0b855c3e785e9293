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
// ancestor for the next name on the way to it.
void arm_watch(WakeWatch& w, WakeWatch::Armed& a) {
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

// What polling a spot stats: each entry whose writes matter, and the
// directory for the coming and going of the others (none left: not needed).
std::vector<WakeWatch::Polled> polled_of(const WatchSpot& spot) {
  std::vector<WakeWatch::Polled> out;
  unsigned by_dir = 0;
  for (const auto& [name, checks] : spot.entries) {
    bool written = std::find(spot.written.begin(), spot.written.end(), name) != spot.written.end();
    if (written) out.push_back({spot.dir / platform::path_from_utf8(name), checks, {}, {}, false});
    else by_dir |= checks;
  }
  if (by_dir != 0) out.push_back({spot.dir, by_dir, {}, {}, false});
  return out;
}

// Polling takes over the spot: its stamps are read afresh, and until they
// settle its checks run on every wake, so nothing that changed while it was
// watched, or before, is missed.
void start_polling(WakeWatch::Armed& a) {
  auto now = Steady::now();
  for (auto& p : a.polled) {
    p.stamp = platform::file_stamp(p.path);
    p.settles_at = now + kStampTick;
    p.settled = false;
  }
}

// Watches the spot's directory, or while it is missing the nearest existing
// ancestor for the next name on the way to it. A directory that exists but
// cannot be watched leaves the spot unwatched (polled): climbing past it
// would wait for a creation that never comes.
void arm(WakeWatch& w, WakeWatch::Armed& a) {
  disarm(w, a);
  if (w.watch) arm_watch(w, a);
  if (a.watch < 0) start_polling(a);
}

// The checks of a polled spot this wake needs. A stamp that moved starts
// its settling time over; the first wake past that time still runs the
// checks (a change hidden in the stamp's tick may have come just before
// it), and the next ones skip them until the stamp moves again.
unsigned polled_checks(WakeWatch::Armed& a, Steady::time_point now) {
  unsigned due = 0;
  for (auto& p : a.polled) {
    auto stamp = platform::file_stamp(p.path);
    if (stamp != p.stamp) {
      p.stamp = stamp;
      p.settles_at = Steady::now() + kStampTick;
      p.settled = false;
    }
    if (p.settled) continue;
    due |= p.checks;
    p.settled = now >= p.settles_at;
  }
  return due;
}

unsigned unwatched_checks(const WakeWatch& w) {
  unsigned checks = 0;
  for (const auto& a : w.spots)
    if (a.watch < 0) checks |= a.checks;
  return checks;
}

// When the next sweep is due, from `now`.
Steady::time_point sweep_after(const WakeWatch& w, Steady::time_point now) {
  return now + (watches_every_check(w) ? kWatchedSweepPeriod : kSweepPeriod);
}

}  // namespace

WakeWatch open_wake_watch(std::vector<WatchSpot> spots) {
  WakeWatch w;
  auto off = platform::env_var(kNoWatchVar);
  if (!off || off->empty())
    if (auto watch = platform::open_dir_watch()) w.watch.emplace(std::move(*watch));
  for (auto& spot : spots) {
    WakeWatch::Armed a;
    for (const auto& [name, checks] : spot.entries) a.checks |= checks;
    a.polled = polled_of(spot);
    a.spot = std::move(spot);
    w.spots.push_back(std::move(a));
  }
  for (auto& a : w.spots) arm(w, a);
  w.next_sweep = sweep_after(w, Steady::now());
  return w;
}

const platform::Socket* wake_waitable(const WakeWatch& w) { return w.watch ? &w.watch->waitable() : nullptr; }

bool watching(const WakeWatch& w) { return w.watch.has_value(); }

bool watches_every_check(const WakeWatch& w) { return w.watch && unwatched_checks(w) == 0; }

unsigned wake_checks(WakeWatch& w, bool notified, Steady::time_point now) {
  unsigned due = 0;
  if (now >= w.next_sweep) {
    due = kCheckAll;
    w.next_sweep = sweep_after(w, now);
  }
  if (w.watch && notified) {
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
  for (auto& a : w.spots)
    if (a.watch < 0) due |= polled_checks(a, now);
  // A spot that could not be armed again is polled from now on.
  w.next_sweep = std::min(w.next_sweep, sweep_after(w, now));
  return due;
}

}  // namespace vesk
