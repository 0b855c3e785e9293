/*
 * Carries out file work directly on the Win32 API: path conversion, metadata, whole-file reads and
 * writes, directory creation, replacing renames, flushing and locking. Operations report failure
 * with the system's error, while plain queries answer with false or nullopt. Local Handle objects
 * own the open files, so early returns close them; a lock moves its handle into a FileLock, which
 * holds it until it is unlocked.
 */
#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "platform/windows/win32.h"

namespace vesk::platform {

using win32::Handle;
using win32::last_error;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Every file is opened with full sharing so that readers never stop a writer
// from replacing or removing it.
Handle open_file(const fs::path& p, DWORD access, DWORD disposition) {
  return Handle(::CreateFileW(p.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool is_dir(const fs::path& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Shifts the ticks to the Unix epoch, widens them to nanoseconds and moves them to the file clock.
// For example, 116444736010000000 ticks become 10000000 after the shift, which is one second past
// 1970.
FileTime file_time_of(const FILETIME& t) {
  ULARGE_INTEGER ticks;
  ticks.LowPart = t.dwLowDateTime;
  ticks.HighPart = t.dwHighDateTime;
  // FILETIME counts 100 ns ticks from 1601-01-01; the Unix epoch is 11644473600 s later.
  constexpr int64_t kEpochTicks = 11644473600LL * 10000000LL;
  auto since_unix = std::chrono::duration<int64_t, std::ratio<1, 10000000>>(
      static_cast<int64_t>(ticks.QuadPart) - kEpochTicks);
  std::chrono::sys_time<std::chrono::nanoseconds> sys(std::chrono::duration_cast<std::chrono::nanoseconds>(since_unix));
  return std::chrono::time_point_cast<FileTime::duration>(std::chrono::file_clock::from_sys(sys));
}

}  // namespace

fs::path path_from_utf8(std::string_view text) { return fs::path(win32::widen(text)); }

// Unpaired surrogates in a file name become U+FFFD, so such a path does not survive a round trip
// through path_from_utf8.
std::string path_to_utf8(const fs::path& p) { return win32::narrow(p.native()); }

// Any failure to read the attributes counts as not existing, a refused access included.
bool exists(const fs::path& p) { return ::GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::optional<FileTime> modified_time(const fs::path& p) {
  // std::filesystem's time here has whole seconds only; the system's has 100 ns.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return file_time_of(data.ftLastWriteTime);
}

std::optional<FileStamp> file_stamp(const fs::path& p) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets a directory be opened, so directories get a stamp too.
  // Asking only for attributes avoids needing read access to the contents.
  Handle h(::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  FileStamp stamp;
  stamp.modified = file_time_of(info.ftLastWriteTime);
  // The system reports 64-bit values as two halves: high 1 and low 5 make 4294967301.
  stamp.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp.device = info.dwVolumeSerialNumber;
  stamp.file_id = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return stamp;
}

// Works from the top down by recursion: for a\b\c it first makes sure of a\b, which in turn makes
// sure of a. An empty path or an existing directory succeeds at once, and an existing file in the
// way is an error.
Status create_dirs(const fs::path& p) {
  if (p.empty()) return {};
  DWORD a = ::GetFileAttributesW(p.c_str());
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Error{win32::error_text(ERROR_ALREADY_EXISTS)};
  }
  fs::path parent = p.parent_path();
  // The recursion ends at a relative path's first part or at the root, which cannot be created.
  if (!parent.empty() && parent != p && parent != p.root_path()) {
    if (auto s = create_dirs(parent); !s) return s;
  }
  if (!::CreateDirectoryW(p.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return last_error();
  // Another process may have created it meanwhile; only a directory will do.
  if (!is_dir(p)) return Error{win32::error_text(ERROR_DIRECTORY)};
  return {};
}

Result<std::string> read_file(const fs::path& p) {
  Handle h = open_file(p, GENERIC_READ, OPEN_EXISTING);
  if (!h.valid()) return last_error();
  std::string out;
  char buf[65536];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return last_error();
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Status write_file(const fs::path& p, std::string_view bytes) {
  // CREATE_ALWAYS empties an existing file right away, so a later failure leaves it with partial
  // contents and the old ones gone.
  Handle h = open_file(p, GENERIC_WRITE, CREATE_ALWAYS);
  if (!h.valid()) return last_error();
  size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h.get(), bytes.data() + done, chunk, &n, nullptr)) return last_error();
    done += n;
  }
  // Closed by hand so that an error from closing is reported; release() keeps the Handle from
  // closing it a second time.
  if (!::CloseHandle(h.release())) return last_error();
  return {};
}

Status make_private_file(const fs::path& p, bool create) {
  // A new file takes the default ACL of its per-user directory.
  if (!create) return {};
  // CREATE_NEW never touches a file that is already there, and that case counts as success. A new
  // file is left empty.
  Handle h(::CreateFileW(p.c_str(), GENERIC_READ, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid() && ::GetLastError() != ERROR_FILE_EXISTS) return last_error();
  return {};
}

Status rename_replace(const fs::path& from, const fs::path& to) {
  // A target another process holds open cannot be replaced for that moment
  // (access denied or a sharing violation): retry for up to a second.
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    DWORD err = ::GetLastError();
    // Attempts 0 to 99 sleep 10 ms after such a failure, and attempt 100 gives the error back.
    // Other errors return at once, since waiting would not cure them.
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt >= 100)
      return Error{win32::error_text(err)};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Status flush_to_disk(const fs::path& p) {
  // Flushing needs a handle with write access. OPEN_EXISTING keeps the contents and does not
  // create a missing file.
  Handle h = open_file(p, GENERIC_WRITE, OPEN_EXISTING);
  if (!h.valid()) return last_error();
  if (!::FlushFileBuffers(h.get())) return last_error();
  return {};
}

bool remove_file(const fs::path& p) { return ::DeleteFileW(p.c_str()) != 0; }

std::optional<fs::path> running_executable() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A path that does not fit is cut off and the count equals the buffer size, so only a smaller
    // count is complete. The buffer doubles from 260 to 520 and so on.
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

const char* listener_exe_name() { return "vesk.exe"; }

void FileLock::unlock() {
  if (h_ == -1) return;
  // Closing the handle releases its locks.
  ::CloseHandle(reinterpret_cast<HANDLE>(release()));
}

static Result<FileLock> lock_with(const fs::path& p, DWORD flags) {
  // Not inheritable (no security attributes), so a child never holds it.
  Handle h = open_file(p, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (!h.valid()) return last_error();
  // Offset zero with both length halves at their maximum covers the whole file, even while it is
  // empty or growing.
  OVERLAPPED at{};
  if (!::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | flags, 0, MAXDWORD, MAXDWORD, &at)) {
    DWORD err = ::GetLastError();
    // A lock held elsewhere is not an error: the caller gets a FileLock that holds nothing and has
    // to check for it. Without LOCKFILE_FAIL_IMMEDIATELY the call waits for the lock instead.
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return FileLock();
    return Error{win32::error_text(err)};
  }
  // The handle must move into the FileLock, because closing it here would drop the lock.
  return FileLock(reinterpret_cast<intptr_t>(h.release()));
}

Result<FileLock> lock_exclusive(const fs::path& p) { return lock_with(p, 0); }

Result<FileLock> try_lock_exclusive(const fs::path& p) { return lock_with(p, LOCKFILE_FAIL_IMMEDIATELY); }

}  // namespace vesk::platform
