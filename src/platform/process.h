// Processes. POSIX: getpid, kill(pid, 0), /proc, posix_spawn;
// Windows: GetCurrentProcessId, OpenProcess, Toolhelp, CreateProcessW.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/result.h"

namespace vesk::platform {

uint32_t current_pid();
// Liveness probe: the process exists and has not ended (POSIX: kill(pid, 0)
// succeeds or fails with EPERM, and /proc/<pid>/stat does not show an ended
// process its parent has not waited for; Windows: OpenProcess with limited
// query rights succeeds, and GetExitCodeProcess still gives STILL_ACTIVE; a
// process that cannot be opened, even for lack of access, counts as ended).
// Pid 0 never lives.
bool process_alive(uint64_t pid);

struct ProcessEntry {
  uint32_t parent_pid = 0;
  std::string image_name;  // executable file name, UTF-8 with replacement
};
// Every process of the system, or none when the table cannot be read.
std::optional<std::map<uint32_t, ProcessEntry>> process_table();

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Puts SIGCHLD back to its default disposition when the process inherited it
// ignored, so the statuses of its children can be collected. Every spawn
// below calls it and starts its child with SIGCHLD at the default too.
// Windows: nothing to do (process handles keep the exit code).
void keep_child_statuses();

// Starts the program with the given arguments (argv[0] is the program itself),
// keeping only standard input, output and error open in the child, with the
// given environment (empty: inherit the parent's) in the current directory,
// waits for it without a time-out and returns its exit status; a child ended
// by a signal gives 128 + the signal number. Error text on a failed start:
// POSIX "posix_spawn failed (err={})", Windows "CreateProcessW failed (err={})".
// Windows: the child leaves this process's job where the job allows it and
// stays in it otherwise; with no usable standard handle of our own it
// inherits every inheritable handle; exit code 259 (STILL_ACTIVE) gives -1,
// and an exit code that cannot be read gives 0. The attribute-list steps
// fail with their own texts ("InitializeProcThreadAttributeList size probe
// failed", "... init failed", "UpdateProcThreadAttribute failed").
Result<int> spawn_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const EnvPairs& env);

struct Captured {
  int exit_code = -1;
  std::string out;
};
// Runs a program found on the search path, without a shell, with empty
// standard input, captured standard output and discarded standard error.
Result<Captured> run_captured(const std::string& program, const std::vector<std::string>& args);

}  // namespace vesk::platform

namespace vesk::platform {

// CPU time (user + system) a process has used so far, in seconds; none when
// it cannot be read. POSIX: the scheduler's nanosecond counts of its threads
// (/proc/<pid>/task/*/schedstat), else /proc/<pid>/stat in clock ticks;
// Windows: GetProcessTimes.
std::optional<double> process_cpu_seconds(uint32_t pid);
// When a process started, on the system clock; none when it cannot be read.
// Exact to about a second (POSIX: /proc/<pid>/stat starttime in clock ticks
// after the boot time btime of /proc/stat, whole seconds; Windows:
// GetProcessTimes' creation time).
std::optional<std::chrono::system_clock::time_point> process_start_time(uint32_t pid);
// Resident memory of a process in bytes; none when it cannot be read.
// POSIX: VmRSS of /proc/<pid>/status; Windows: GetProcessMemoryInfo
// (WorkingSetSize).
std::optional<uint64_t> process_resident_bytes(uint32_t pid);

// Other processes that hold a write lock on one of these files, each once,
// in ascending order: who keeps a database locked. POSIX (Linux): the write
// locks /proc/locks lists for the files' device and inode; Windows, and
// where the list cannot be read: none.
std::vector<uint32_t> write_lock_holders(const std::vector<std::filesystem::path>& files);
// The file name of a process's executable, UTF-8 with replacement; none
// when it cannot be read. POSIX: /proc/<pid>/exe, else /proc/<pid>/comm;
// Windows: QueryFullProcessImageNameW.
std::optional<std::string> process_image_name(uint32_t pid);

}  // namespace vesk::platform
