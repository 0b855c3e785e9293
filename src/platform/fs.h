// File system operations. POSIX: <sys/stat.h>, <fcntl.h> and std::filesystem;
// Windows: the same std::filesystem calls plus FlushFileBuffers and default ACLs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/base/result.h"

namespace vesk::platform {

namespace fs = std::filesystem;
using FileTime = fs::file_time_type;

// True when a metadata query on the path succeeds (file, directory, anything).
bool exists(const fs::path& p);
// Last-modification time, or none when the metadata cannot be read.
std::optional<FileTime> modified_time(const fs::path& p);
// Creates the directory and every missing parent; new directories get mode
// 0700 on POSIX (per-user state). An existing directory is success.
Status create_dirs(const fs::path& p);
Result<std::string> read_file(const fs::path& p);
// Creates or truncates the file and writes all bytes.
Status write_file(const fs::path& p, std::string_view bytes);
// Renames, replacing an existing target.
Status rename_replace(const fs::path& from, const fs::path& to);
// Opens the file and asks the system to flush it to stable storage.
Status flush_to_disk(const fs::path& p);
// Removes a file; errors (a missing file included) are reported as false.
bool remove_file(const fs::path& p);
void remove_tree(const fs::path& p);
// Names of the entries of a directory, or none when it cannot be listed.
std::optional<std::vector<std::string>> list_dir(const fs::path& p);
std::optional<fs::path> current_dir();
std::optional<fs::path> canonical(const fs::path& p);
fs::path temp_dir();
// The path of the running program's executable (POSIX: /proc/self/exe).
std::optional<fs::path> running_executable();
// The file name the installed listener has on this platform.
const char* listener_exe_name();

}  // namespace vesk::platform
