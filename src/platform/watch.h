// Change notification for a few directories. POSIX (Linux): one inotify
// instance, one watch per directory. Windows: FindFirstChangeNotificationW
// per directory, waited on by a helper thread that reports through a
// loopback connection, so that the socket wait can take it; Windows does
// not name the entry that changed.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/result.h"
#include "platform/net.h"

namespace vesk::platform {

namespace fs = std::filesystem;

// One thing a watched directory reported.
struct DirEvent {
  int watch = -1;    // as returned by DirWatch::add
  std::string name;  // the entry (bytes as the system gives them); empty: not named
  bool gone = false; // the directory itself was removed or moved away; its watch has ended
};

struct DirEvents {
  std::vector<DirEvent> events;
  // Events were lost (the system's queue overflowed, or it cannot say what
  // changed): anything watched may have changed.
  bool overflow = false;
};

// Which changes of a directory wake the watch.
enum class WatchKind {
  entries,  // an entry created, removed, renamed, written or its metadata changed
  created,  // only an entry created or renamed into it (a directory on the way to one not there yet)
};

class DirWatch {
 public:
  DirWatch();
  DirWatch(DirWatch&&) noexcept;
  DirWatch& operator=(DirWatch&&) noexcept;
  ~DirWatch();

  // Readable while events are waiting: the socket wait takes it beside the
  // sockets (POSIX: the inotify descriptor itself, which poll accepts like
  // any descriptor; Windows: the reading end of the helper's connection).
  const Socket& waitable() const;
  // Starts watching an existing directory. Adding a directory already
  // watched returns the same number (POSIX: with the later kind). An error
  // when it cannot be watched (missing, no access, the system's limit).
  Result<int> add(const fs::path& dir, WatchKind kind);
  void remove(int watch);
  // Takes what is waiting, without waiting.
  DirEvents read();

  struct State;

 private:
  friend Result<DirWatch> open_dir_watch();
  std::unique_ptr<State> s_;
};

// An error where the system offers no change notification (POSIX: no more
// inotify instances; under Wine, whose notifications are not relied on).
Result<DirWatch> open_dir_watch();

}  // namespace vesk::platform
