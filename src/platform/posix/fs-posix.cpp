#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/fs.h"

namespace vesk::platform {

static Error errno_error() { return Error{std::strerror(errno)}; }

bool exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<FileTime> modified_time(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

std::optional<FileStamp> file_stamp(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  auto sys = std::chrono::sys_time<std::chrono::nanoseconds>(since_epoch);
  FileStamp stamp;
  stamp.modified = FileTime::clock::from_sys(sys);
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.file_id = static_cast<uint64_t>(st.st_ino);
  return stamp;
}

Status create_dirs(const fs::path& p) {
  if (p.empty()) return {};
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error{std::strerror(EEXIST)};
  }
  fs::path parent = p.parent_path();
  if (!parent.empty() && parent != p) {
    if (auto s = create_dirs(parent); !s) return s;
  }
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return errno_error();
  // Another process may have created it meanwhile; only a directory will do.
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error{std::strerror(ENOTDIR)};
  return {};
}

Result<std::string> read_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error();
  // Read straight into the string, sized by the file when it says (files
  // under /proc say 0): a large buffer on the stack would cost a page fault
  // per 4 KiB page on every call, each page probed as the frame is set up.
  struct stat st;
  size_t chunk = 4096;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) chunk = static_cast<size_t>(st.st_size) + 1;
  std::string out;
  while (true) {
    size_t used = out.size();
    out.resize(used + chunk);
    ssize_t n = ::read(fd, out.data() + used, chunk);
    out.resize(used + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = errno_error();
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    // A full read may have more behind it; a short one most likely ends near.
    chunk = static_cast<size_t>(n) == chunk ? std::min<size_t>(2 * chunk, size_t{1} << 20) : 4096;
  }
  ::close(fd);
  return out;
}

Status write_file(const fs::path& p, std::string_view bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno_error();
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = errno_error();
      ::close(fd);
      return e;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return errno_error();
  return {};
}

// Never opens the file: closing any descriptor of a file drops every POSIX
// lock this process holds on it, and SQLite connections of other threads hold
// such locks on a database and its -shm file.
Status make_private_file(const fs::path& p, bool create) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    if (errno != ENOENT || !create) return errno_error();
    if (::mknod(p.c_str(), S_IFREG | 0600, 0) == 0 || errno == EEXIST) return {};
    return errno_error();
  }
  if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid() &&
      ::chmod(p.c_str(), st.st_mode & 0700) != 0)
    return errno_error();
  return {};
}

Status rename_replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_error();
  return {};
}

Status flush_to_disk(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error();
  int rc = ::fsync(fd);
  Error e = rc != 0 ? errno_error() : Error{};
  ::close(fd);
  if (rc != 0) return e;
  return {};
}

bool remove_file(const fs::path& p) { return ::unlink(p.c_str()) == 0; }

std::optional<fs::path> running_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

const char* listener_exe_name() { return "vesk"; }

void FileLock::unlock() {
  if (h_ == -1) return;
  // Closing the only descriptor of the open file description drops the flock.
  ::close(static_cast<int>(release()));
}

static Result<FileLock> lock_with(const fs::path& p, int operation) {
  // Read-only: flock needs no write access, and closing a descriptor opened
  // for reading raises no change notification (IN_CLOSE_WRITE), so a
  // listener that takes its own locks does not wake itself.
  int fd = ::open(p.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errno_error();
  FileLock lock(fd);
  while (::flock(fd, operation) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return FileLock();
    return errno_error();
  }
  return lock;
}

Result<FileLock> lock_exclusive(const fs::path& p) { return lock_with(p, LOCK_EX); }

Result<FileLock> try_lock_exclusive(const fs::path& p) { return lock_with(p, LOCK_EX | LOCK_NB); }

}  // namespace vesk::platform

namespace vesk::platform {

fs::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }

std::string path_to_utf8(const fs::path& p) { return p.string(); }

}  // namespace vesk::platform
