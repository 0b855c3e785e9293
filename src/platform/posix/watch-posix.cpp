#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/watch.h"

namespace vesk::platform {

struct DirWatch::State {
  Socket fd;  // the inotify descriptor: poll takes it like a socket's
};

namespace {

Error errno_error() { return Error{std::strerror(errno)}; }

// Entry changes: what the listener's checks look at (existence, replacement
// by rename, writes by another process, a touched marker). Opens and reads
// are left out: the listener's own reads must not wake it.
constexpr uint32_t kEntryMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kCreatedMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// File systems whose changes made elsewhere (another machine, a FUSE
// server) never reach inotify: a directory there is not watched, so its
// checks run on every wake.
bool reports_all_changes(const fs::path& dir) {
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0) return false;
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x65735546UL:  // FUSE
    case 0x01021997UL:  // 9P
    case 0x00C36400UL:  // Ceph
    case 0x5346414FUL:  // AFS
    case 0x73757245UL:  // Coda
      return false;
    default:
      return true;
  }
}

}  // namespace

DirWatch::DirWatch() = default;
DirWatch::DirWatch(DirWatch&&) noexcept = default;
DirWatch& DirWatch::operator=(DirWatch&&) noexcept = default;
DirWatch::~DirWatch() = default;

const Socket& DirWatch::waitable() const { return s_->fd; }

Result<int> DirWatch::add(const fs::path& dir, WatchKind kind) {
  if (!reports_all_changes(dir)) return Error{"changes on this file system are not all reported"};
  uint32_t mask = (kind == WatchKind::entries ? kEntryMask : kCreatedMask) | IN_ONLYDIR | IN_MASK_ADD;
  int wd = ::inotify_add_watch(static_cast<int>(s_->fd.get()), dir.c_str(), mask);
  if (wd < 0) return errno_error();
  return wd;
}

void DirWatch::remove(int watch) { (void)::inotify_rm_watch(static_cast<int>(s_->fd.get()), watch); }

DirEvents DirWatch::read() {
  DirEvents out;
  // Large enough for many events at once; each is a header plus a name.
  alignas(inotify_event) char buf[16384];
  while (true) {
    ssize_t n = ::read(static_cast<int>(s_->fd.get()), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // EAGAIN: all taken. Any other failure: nothing can be trusted.
      if (n < 0 && errno != EAGAIN) out.overflow = true;
      return out;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        out.overflow = true;
        continue;
      }
      DirEvent ev;
      ev.watch = e->wd;
      if (e->len > 0) ev.name = e->name;  // NUL-padded
      // IN_IGNORED follows the removal of the directory (or of its watch):
      // the watch is over either way.
      ev.gone = (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0;
      out.events.push_back(std::move(ev));
    }
    // A read that left room for another event took the whole queue; what
    // arrives later makes the descriptor readable again.
    if (static_cast<size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf) return out;
  }
}

Result<DirWatch> open_dir_watch() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return errno_error();
  DirWatch w;
  w.s_ = std::make_unique<DirWatch::State>();
  w.s_->fd = Socket(fd);
  return w;
}

}  // namespace vesk::platform
