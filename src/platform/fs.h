// File system operations. POSIX: <sys/stat.h>, <fcntl.h> and std::filesystem;
// Windows: CreateFileW with full sharing, MoveFileExW, GetFileAttributesExW,
// FlushFileBuffers and default ACLs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace vesk::platform {

namespace fs = std::filesystem;
using FileTime = fs::file_time_type;

// UTF-8 text to a path and back. std::filesystem's own conversions use the
// ANSI code page on Windows, so every path made from or shown as text goes
// through these (POSIX: the bytes unchanged; Windows: UTF-16).
fs::path path_from_utf8(std::string_view text);
// Unpaired surrogates (Windows) become U+FFFD; POSIX bytes are returned as they are.
std::string path_to_utf8(const fs::path& p);

// True when a metadata query on the path succeeds (file, directory, anything).
bool exists(const fs::path& p);
// Last-modification time, or none when the metadata cannot be read.
std::optional<FileTime> modified_time(const fs::path& p);
// What tells one version of a file replaced by rename from the next: its
// modification time, size and file identity. Two replacements within one
// tick of the file-system clock share a time but not an identity.
// POSIX: stat (st_mtim, st_size, st_dev and st_ino); Windows:
// GetFileInformationByHandle (ftLastWriteTime, the size and the volume
// serial number with the file index).
struct FileStamp {
  FileTime modified;
  uint64_t size = 0;
  uint64_t device = 0;
  uint64_t file_id = 0;
  bool operator==(const FileStamp&) const = default;
};
// None when the metadata cannot be read.
std::optional<FileStamp> file_stamp(const fs::path& p);
// Creates the directory and every missing parent; new directories get mode
// 0700 on POSIX (per-user state). An existing directory is success.
Status create_dirs(const fs::path& p);
Result<std::string> read_file(const fs::path& p);
// Creates or truncates the file and writes all bytes.
Status write_file(const fs::path& p, std::string_view bytes);
// Owner-only access for a file others must not read, without opening it
// (so no lock this process holds on it is disturbed). POSIX: creates the file
// empty with mode 0600 (mknod) when `create` is set and it is missing, and
// takes group and other access away from an existing file of this user. Windows:
// CreateFileW(CREATE_NEW) and CloseHandle when creating, so the file inherits the per-user
// directory's default ACL; an existing file is left as it is.
Status make_private_file(const fs::path& p, bool create);
// Renames, replacing an existing target.
Status rename_replace(const fs::path& from, const fs::path& to);
// Opens the file and asks the system to flush it to stable storage.
Status flush_to_disk(const fs::path& p);
// Whether write_file_atomically makes the new content durable before the
// rename publishes it.
enum class Flush {
  none,           // readers see the old or the new file whole; a power cut may leave it empty
  before_rename,  // the temporary file reaches stable storage first (a failed flush is ignored)
};
// How write_file_atomically ended: the step that failed (none on success),
// the system's text for it, and the temporary file it wrote first.
struct AtomicWrite {
  enum class Step { none, write, rename };
  Step failed = Step::none;
  fs::path temporary;
  Error cause;
  bool ok() const { return failed == Step::none; }
  explicit operator bool() const { return ok(); }
};
// Replaces the file so that readers see either the old or the new content:
// writes path + ".tmp" in the same directory and renames it over path. A
// failed rename removes the temporary file. Concurrent writers of one path
// share the temporary name, so they must hold a lock of their own.
[[nodiscard]] AtomicWrite write_file_atomically(const fs::path& path, std::string_view bytes, Flush flush);
// Removes a file; errors (a missing file included) are reported as false.
bool remove_file(const fs::path& p);
void remove_tree(const fs::path& p);
// Names of the entries of a directory, or none when it cannot be listed.
std::optional<std::vector<std::string>> list_dir(const fs::path& p);
std::optional<fs::path> current_dir();
std::optional<fs::path> canonical(const fs::path& p);
fs::path temp_dir();
// An exclusive advisory lock on a lock file, held until the object is
// destroyed or release()d. The lock belongs to this process's open handle of
// the file: it is not inherited by child processes and ends with the process,
// however the process ends. POSIX: flock(LOCK_EX) on a file opened O_CLOEXEC;
// Windows: LockFileEx(LOCKFILE_EXCLUSIVE_LOCK) on a handle opened with full
// sharing and not inheritable.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(intptr_t handle) : h_(handle) {}
  FileLock(FileLock&& o) noexcept : h_(o.release()) {}
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { unlock(); }

  bool held() const { return h_ != -1; }
  // Gives up ownership of the handle without unlocking or closing it.
  intptr_t release() {
    intptr_t h = h_;
    h_ = -1;
    return h;
  }
  // Unlocks and closes; a lock that is not held is left alone.
  void unlock();

 private:
  intptr_t h_ = -1;
};

// Opens (creating with mode 0600) the lock file and waits until this process
// holds its exclusive lock. The file itself is never removed: removing a lock
// file would let two processes lock two different files of the same name.
Result<FileLock> lock_exclusive(const fs::path& p);
// As lock_exclusive, but returns an unheld FileLock at once when another
// open handle holds the lock.
Result<FileLock> try_lock_exclusive(const fs::path& p);

// The path of the running program's executable (POSIX: /proc/self/exe).
std::optional<fs::path> running_executable();
// The file name the installed listener has on this platform.
const char* listener_exe_name();

}  // namespace vesk::platform
