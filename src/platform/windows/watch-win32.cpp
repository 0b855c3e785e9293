#include <winsock2.h>

#include <algorithm>
#include <vector>

#include "platform/system.h"
#include "platform/watch.h"
#include "platform/windows/win32.h"

namespace vesk::platform {

namespace {

constexpr DWORD kEntryFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                               FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
constexpr DWORD kCreatedFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;

struct Entry {
  int id = 0;
  HANDLE change = INVALID_HANDLE_VALUE;
  bool dropped = false;  // removed by the owner: the helper closes it
};

}  // namespace

// A change handle per directory; the helper thread waits on them all (plus
// an event that tells it the set changed or it must end), notes which one
// fired, re-arms it, and writes one byte to a loopback connection whose other
// end is the waitable. Change handles tell that something changed, not what.
struct DirWatch::State {
  SRWLOCK lock = SRWLOCK_INIT;
  std::vector<Entry> entries;        // under lock
  std::vector<DirEvent> pending;     // under lock
  bool signalled = false;            // under lock: a byte is on its way, unread
  bool stopping = false;             // under lock
  bool overflow = false;             // under lock
  int next_id = 1;
  win32::Handle changed;  // auto-reset: the set changed, or stop
  win32::Handle thread;
  Socket read_end;
  Socket write_end;

  ~State() {
    if (thread.valid()) {
      ::AcquireSRWLockExclusive(&lock);
      stopping = true;
      ::ReleaseSRWLockExclusive(&lock);
      ::SetEvent(changed.get());
      ::WaitForSingleObject(thread.get(), INFINITE);
    }
    for (auto& e : entries) ::FindCloseChangeNotification(e.change);
  }

  // Runs under the lock.
  void signal() {
    if (signalled) return;
    signalled = true;
    char byte = 1;
    (void)::send(static_cast<SOCKET>(write_end.get()), &byte, 1, 0);
  }

  void run() {
    while (true) {
      std::vector<HANDLE> handles{changed.get()};
      std::vector<int> ids{0};
      ::AcquireSRWLockExclusive(&lock);
      if (stopping) {
        ::ReleaseSRWLockExclusive(&lock);
        return;
      }
      std::erase_if(entries, [](const Entry& e) {
        if (e.dropped) ::FindCloseChangeNotification(e.change);
        return e.dropped;
      });
      for (const auto& e : entries) {
        if (handles.size() == MAXIMUM_WAIT_OBJECTS) {
          overflow = true;  // more directories than one wait takes: nothing is certain
          signal();
          break;
        }
        handles.push_back(e.change);
        ids.push_back(e.id);
      }
      ::ReleaseSRWLockExclusive(&lock);
      DWORD rc = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
      if (rc == WAIT_FAILED) {
        ::AcquireSRWLockExclusive(&lock);
        overflow = true;
        signal();
        ::ReleaseSRWLockExclusive(&lock);
        ::Sleep(100);  // a handle went bad; the owner checks everything meanwhile
        continue;
      }
      size_t i = rc - WAIT_OBJECT_0;
      if (i == 0 || i >= handles.size()) continue;
      ::AcquireSRWLockExclusive(&lock);
      for (auto& e : entries) {
        if (e.id != ids[i] || e.dropped) continue;
        DirEvent ev;
        ev.watch = e.id;
        // Fails once the directory is gone: its watch has ended.
        if (!::FindNextChangeNotification(e.change)) {
          ev.gone = true;
          e.dropped = true;
        }
        pending.push_back(std::move(ev));
        signal();
      }
      ::ReleaseSRWLockExclusive(&lock);
    }
  }

  static DWORD WINAPI start(LPVOID self) {
    static_cast<State*>(self)->run();
    return 0;
  }
};

DirWatch::DirWatch() = default;
DirWatch::DirWatch(DirWatch&&) noexcept = default;
DirWatch& DirWatch::operator=(DirWatch&&) noexcept = default;
DirWatch::~DirWatch() = default;

const Socket& DirWatch::waitable() const { return s_->read_end; }

Result<int> DirWatch::add(const fs::path& dir, WatchKind kind) {
  DWORD filter = kind == WatchKind::entries ? kEntryFilter : kCreatedFilter;
  HANDLE h = ::FindFirstChangeNotificationW(dir.c_str(), FALSE, filter);
  if (h == INVALID_HANDLE_VALUE) return win32::last_error();
  ::AcquireSRWLockExclusive(&s_->lock);
  int id = s_->next_id++;
  s_->entries.push_back({id, h, false});
  ::ReleaseSRWLockExclusive(&s_->lock);
  ::SetEvent(s_->changed.get());
  return id;
}

void DirWatch::remove(int watch) {
  ::AcquireSRWLockExclusive(&s_->lock);
  for (auto& e : s_->entries)
    if (e.id == watch) e.dropped = true;
  ::ReleaseSRWLockExclusive(&s_->lock);
  ::SetEvent(s_->changed.get());
}

DirEvents DirWatch::read() {
  DirEvents out;
  ::AcquireSRWLockExclusive(&s_->lock);
  char buf[64];
  while (true) {
    auto got = read_available(s_->read_end, buf, sizeof buf);
    if (!got || !*got || **got == 0) break;
  }
  out.events = std::move(s_->pending);
  s_->pending.clear();
  out.overflow = s_->overflow;
  s_->overflow = false;
  s_->signalled = false;
  ::ReleaseSRWLockExclusive(&s_->lock);
  return out;
}

Result<DirWatch> open_dir_watch() {
  // Wine's notifications do not report every change the listener relies on.
  if (running_under_wine()) return Error{"change notification is not relied on under Wine"};
  auto pair = win32::loopback_pair();
  if (!pair) return pair.error();
  DirWatch w;
  w.s_ = std::make_unique<DirWatch::State>();
  w.s_->write_end = std::move(pair->write_end);
  w.s_->read_end = std::move(pair->read_end);
  w.s_->changed = win32::Handle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!w.s_->changed.valid()) return win32::last_error();
  w.s_->thread = win32::Handle(::CreateThread(nullptr, 0, &DirWatch::State::start, w.s_.get(), 0, nullptr));
  if (!w.s_->thread.valid()) return win32::last_error();
  return w;
}

}  // namespace vesk::platform
