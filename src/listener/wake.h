// Which of the listener's file checks a wake needs. The listener watches the
// directories its checks look into (platform::DirWatch); its wait takes the
// watch beside the sockets, so a change ends the wait at once, and a wake
// that brought no notification for a check's files skips that check.
//
// A directory that cannot be watched (a file system that does not report
// every change, the system's limits), and every directory when no watch
// could be opened or VESK_NO_WATCH is set (non-empty) in the environment, is
// polled instead: each wake stats the directory and the entries whose writes
// matter, and runs the spot's checks when one of those stamps moved (or may
// have moved unseen, see kStampTick). All checks run after the system lost
// notifications, and every kSweepPeriod (kWatchedSweepPeriod while every
// directory is watched) as a safety net.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"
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

// Every wake runs all checks at least this often while some spot is polled.
inline constexpr std::chrono::seconds kSweepPeriod{30};
// And this often while every spot is watched: the sweep then only catches a
// change the watch cannot see (a drop file that is a link whose target
// appears, a program installed in place under an unchanged plugin
// registry), and a listener at rest pays for it once in this period rather
// than every kSweepPeriod.
inline constexpr std::chrono::seconds kWatchedSweepPeriod{600};

// The coarsest tick of a file-system clock a stamp is read from (FAT keeps
// modification times in 2 s steps; ext4, tmpfs and NTFS in steps of a few
// milliseconds). A change within the tick of the stamp last seen
// may leave every field of it as it was, so a polled spot's checks keep
// running on every wake until one that starts this long after its stamp was
// last seen to change: by then any change that the stamp could hide has
// happened, and the checks see it in the files themselves.
inline constexpr std::chrono::seconds kStampTick{2};

inline constexpr const char* kNoWatchVar = "VESK_NO_WATCH";

// A directory some checks look into, and which of its entries concern which
// checks. The directory need not exist: until it does, its nearest existing
// ancestor is watched for the next step of the path to appear.
struct WatchSpot {
  fs::path dir;
  std::vector<std::pair<std::string, unsigned>> entries;  // entry name → checks
  // Entries whose writes matter, not only their coming and going (a log
  // another process appends to, a file rewritten in place). A watch reports
  // every entry's writes; polling stats each of these beside the directory,
  // and the directory only while some entry is not among them.
  std::vector<std::string> written{};
};

struct WakeWatch {
  // A file or directory a wake stats while its spot is not watched.
  struct Polled {
    fs::path path;
    unsigned checks = 0;
    std::optional<platform::FileStamp> stamp;  // none: missing or unreadable
    // The stamp's checks run on every wake until one that starts at or
    // after this time (kStampTick after the stamp was last seen to change).
    std::chrono::steady_clock::time_point settles_at;
    bool settled = false;
  };
  struct Armed {
    WatchSpot spot;
    unsigned checks = 0;  // every check of the spot
    int watch = -1;       // none: not watched, the spot is polled
    std::string toward;   // watching an ancestor: the name that leads on toward dir
    std::vector<Polled> polled;
  };
  std::optional<platform::DirWatch> watch;  // none: every spot is polled
  std::vector<Armed> spots;
  std::chrono::steady_clock::time_point next_sweep;
};

// Opens the watch and arms every spot, and takes the first stamps of the
// spots left unwatched; without change notification every spot is polled.
WakeWatch open_wake_watch(std::vector<WatchSpot> spots);
// What the wait takes beside the sockets; none without a watch.
const platform::Socket* wake_waitable(const WakeWatch& w);
// False without change notification: every spot is polled.
bool watching(const WakeWatch& w);
// True when a change to any check's files is reported (every spot watched).
bool watches_every_check(const WakeWatch& w);
// The checks this wake needs: those whose files were reported changed
// (the notifications are read only when `notified`, the waitable was
// ready), those of polled spots whose stamps moved or have not settled, and
// all of them when notifications were lost or when the sweep is due. A spot
// whose directory appeared or went is armed afresh and its checks run.
// `now` is read before the call's stats.
unsigned wake_checks(WakeWatch& w, bool notified, std::chrono::steady_clock::time_point now);

}  // namespace vesk
