// Which of the listener's file checks a wake needs. The listener watches the
// directories its checks look into (platform::DirWatch); its wait takes the
// watch beside the sockets, so a change ends the wait at once, and a wake
// that brought no notification for a check's files skips that check.
//
// A check always runs when its directory cannot be watched (a file system
// that does not report every change, the system's limits), after the system
// lost notifications, every kSweepPeriod as a safety net, and on every wake
// when no watch could be opened or VESK_NO_WATCH is set (non-empty) in the
// environment: the checks of a listener without notifications.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/watch.h"

namespace vesk {

namespace fs = std::filesystem;

// The loop's checks, as bits.
enum WakeCheck : unsigned {
  kCheckReady = 1u << 0,    // the ready file was removed
  kCheckStop = 1u << 1,     // a stop file was planted
  kCheckIdle = 1u << 2,     // the idle marker or the spool changed: deliver what waits
  kCheckPulse = 1u << 3,    // the pulse file was replaced
  kCheckDrops = 1u << 4,    // a drop file appeared or went
  kCheckHandoff = 1u << 5,  // the plugin registry changed
  kCheckAll = (1u << 6) - 1,
};

// Every wake runs all checks at least this often, whatever was reported: a
// change the watch cannot see (a drop file that is a link whose target
// appears, a program installed in place under an unchanged plugin registry)
// is noticed within this period.
inline constexpr std::chrono::seconds kSweepPeriod{30};

inline constexpr const char* kNoWatchVar = "VESK_NO_WATCH";

// A directory some checks look into, and which of its entries concern which
// checks. The directory need not exist: until it does, its nearest existing
// ancestor is watched for the next step of the path to appear.
struct WatchSpot {
  fs::path dir;
  std::vector<std::pair<std::string, unsigned>> entries;  // entry name → checks
};

struct WakeWatch {
  struct Armed {
    WatchSpot spot;
    unsigned checks = 0;  // every check of the spot
    int watch = -1;       // none: not watched, its checks run on every wake
    std::string toward;   // watching an ancestor: the name that leads on toward dir
  };
  std::optional<platform::DirWatch> watch;  // none: every wake runs every check
  std::vector<Armed> spots;
  std::chrono::steady_clock::time_point next_sweep;
};

// Opens the watch and arms every spot; without change notification the
// result asks for every check on every wake.
WakeWatch open_wake_watch(std::vector<WatchSpot> spots);
// What the wait takes beside the sockets; none without a watch.
const platform::Socket* wake_waitable(const WakeWatch& w);
// True when every wake runs every check (no watch).
bool watching(const WakeWatch& w);
// True when a change to any check's files is reported (every spot watched).
bool watches_every_check(const WakeWatch& w);
// The checks this wake needs: those whose files were reported changed
// (the notifications are read only when `notified`, the waitable was
// ready), those of unwatched spots, and all of them when notifications were
// lost, when the sweep is due, or without a watch. A spot whose directory
// appeared or went is armed afresh and its checks run.
unsigned wake_checks(WakeWatch& w, bool notified, std::chrono::steady_clock::time_point now);

}  // namespace vesk
