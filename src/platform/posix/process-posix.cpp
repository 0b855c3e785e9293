#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <fmt/format.h>

#include "foundation/text.h"
#include "platform/fs.h"
#include "platform/process.h"

extern char** environ;

namespace vesk::platform {

uint32_t current_pid() { return static_cast<uint32_t>(::getpid()); }

namespace {

// An ended process that its parent has not yet waited for still answers
// kill(pid, 0); its state letter in /proc/<pid>/stat is Z (or X).
bool ended_unreaped(uint64_t pid) {
  auto stat = read_file(fmt::format("/proc/{}/stat", pid));
  // An unreadable stat counts as not ended, so process_alive then keeps the answer kill gave.
  if (!stat) return false;
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  // The state letter sits two places after the last parenthesis: in "42 (a) b) Z 1" that is index
  // 8, and Z is at index 10.
  char state = (*stat)[close + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

bool process_alive(uint64_t pid) {
  // kill treats 0 and negative numbers as process groups or as every process, so a value that
  // would turn negative in pid_t must stop here: 4294967295 would become -1.
  if (pid == 0 || pid > static_cast<uint64_t>(INT_MAX)) return false;
  // EPERM means that the process exists but may not be signalled by us.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  return !ended_unreaped(pid);
}

std::optional<std::map<uint32_t, ProcessEntry>> process_table() {
  auto names = list_dir("/proc");
  if (!names) return std::nullopt;
  std::map<uint32_t, ProcessEntry> table;
  for (const std::string& name : *names) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    uint32_t pid = static_cast<uint32_t>(std::stoul(name));
    auto stat = read_file(fs::path("/proc") / name / "stat");
    if (!stat) continue;
    // "pid (comm) state ppid ..."; comm may itself hold ")", so take the last one.
    const std::string& s = *stat;
    size_t close = s.rfind(')');
    if (close == std::string::npos) continue;
    unsigned long ppid = 0;
    char state = 0;
    if (std::sscanf(s.c_str() + close + 1, " %c %lu", &state, &ppid) != 2) continue;
    ProcessEntry entry;
    entry.parent_pid = static_cast<uint32_t>(ppid);
    entry.image_name = process_image_name(pid).value_or("");
    table[pid] = std::move(entry);
  }
  return table;
}

void keep_child_statuses() {
  struct sigaction current {};
  // The first call only reads the disposition. An installed handler is left alone; only an ignored
  // SIGCHLD is reset.
  if (::sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) ::signal(SIGCHLD, SIG_DFL);
}

namespace {

int exit_status_of(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  // A child killed by SIGKILL (9) gives 137, the same as one that exits with 137 itself.
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

int wait_child(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    // A signal handler may interrupt the wait, which then starts again; any other failure gives
    // -1, as no status can be had.
    if (errno != EINTR) return -1;
  }
  return exit_status_of(wstatus);
}

// Owns spawn attributes that start the child with SIGCHLD at its default
// disposition. The parent gets its own default back too: with SIGCHLD
// ignored (inherited from whoever started us) the kernel reaps children at
// once and waitpid cannot report their statuses.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() {
    keep_child_statuses();
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The signal set stored above takes effect only with this flag.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Owns a spawn file-action list for the span of one spawn.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// The pointers lead into the strings of `storage`, so it must outlive the result and not be
// changed after this call. The closing null marks the end of the list for posix_spawn.
std::vector<char*> argv_of(std::vector<std::string>& storage) {
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

Result<int> spawn_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const EnvPairs& env) {
  std::vector<std::string> arg_storage;
  arg_storage.push_back(program.string());
  arg_storage.insert(arg_storage.end(), args.begin(), args.end());
  std::vector<char*> argv = argv_of(arg_storage);

  std::vector<std::string> env_storage;
  for (const auto& [k, v] : env) env_storage.push_back(k + "=" + v);
  std::vector<char*> envp = argv_of(env_storage);

  FileActions actions;
  // The child keeps descriptors 0, 1 and 2 and nothing else.
  posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);

  SpawnAttributes attributes;
  pid_t pid = 0;
  // posix_spawn returns the error number itself instead of setting errno, and takes the program as
  // a path without searching PATH.
  int rc = ::posix_spawn(&pid, program.c_str(), &actions.fa, &attributes.attr, argv.data(),
                         env.empty() ? environ : envp.data());
  if (rc != 0) return Error{fmt::format("posix_spawn failed (err={})", rc)};
  return wait_child(pid);
}

Result<Captured> run_captured(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  // Close-on-exec keeps children started meanwhile by other threads from holding the write end,
  // which would delay the end of file below.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error{std::strerror(errno)};
  std::vector<std::string> arg_storage{program};
  arg_storage.insert(arg_storage.end(), args.begin(), args.end());
  std::vector<char*> argv = argv_of(arg_storage);

  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  // File actions run in the order added: the pipe must be copied to descriptor 1 before the
  // closefrom below closes the original. The copy does not carry close-on-exec, so it survives the
  // exec.
  posix_spawn_file_actions_adddup2(&actions.fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions.fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);

  SpawnAttributes attributes;
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions.fa, &attributes.attr, argv.data(), environ);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Error{fmt::format("posix_spawn failed (err={})", rc)};
  }
  Captured out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero comes once all write ends are closed, which is why the parent closed its own; a read
    // error also ends the loop and keeps what was read.
    if (n <= 0) break;
    out.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Waiting comes after draining: a child that fills the pipe blocks until someone reads, so
  // waiting first could hang both.
  out.exit_code = wait_child(pid);
  return out;
}

}  // namespace vesk::platform

namespace vesk::platform {

namespace {

// Nanoseconds on a CPU of every thread of the process, from the first field
// of /proc/<pid>/task/<tid>/schedstat; none when the kernel keeps no
// scheduler statistics.
std::optional<double> scheduled_seconds(uint32_t pid) {
  std::error_code ec;
  fs::directory_iterator tasks(fs::path("/proc") / std::to_string(pid) / "task", ec);
  if (ec) return std::nullopt;
  unsigned long long total = 0;
  bool any = false;
  for (const auto& task : tasks) {
    auto text = read_file(task.path() / "schedstat");
    unsigned long long ns = 0;
    // A thread may end during the walk; its entry is skipped.
    if (!text || std::sscanf(text->c_str(), "%llu", &ns) != 1) continue;
    total += ns;
    any = true;
  }
  // Tells "no statistics" from a true total of zero, so the caller falls back to stat only for the
  // former.
  if (!any) return std::nullopt;
  return static_cast<double>(total) / 1e9;
}

}  // namespace

std::optional<double> process_cpu_seconds(uint32_t pid) {
  if (auto precise = scheduled_seconds(pid)) return precise;
  auto stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return std::nullopt;
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Fields after the name: state(3) ... utime(14) stime(15), in clock ticks.
  unsigned long long utime = 0, stime = 0;
  // Conversions with * store nothing and are not counted, so 2 means both times were read.
  if (std::sscanf(stat->c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2)
    return std::nullopt;
  // With 100 ticks a second, 250 + 50 ticks give 3.0 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<std::chrono::system_clock::time_point> process_start_time(uint32_t pid) {
  auto stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  auto boot = read_file("/proc/stat");
  if (!stat || !boot) return std::nullopt;
  size_t close = stat->rfind(')');
  // The newline ties the match to the start of a line; the 7 added below skips "\nbtime ".
  size_t btime = boot->find("\nbtime ");
  if (close == std::string::npos || btime == std::string::npos) return std::nullopt;
  // Fields after the name: state(3) ... starttime(22), in clock ticks after boot.
  unsigned long long ticks = 0, boot_secs = 0;
  if (std::sscanf(stat->c_str() + close + 1,
                  " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &ticks) != 1 ||
      std::sscanf(boot->c_str() + btime + 7, "%llu", &boot_secs) != 1)
    return std::nullopt;
  auto hz = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
  // Multiplying before dividing keeps the fraction of a second: 12345 ticks at 100 a second give
  // 123450 ms.
  auto since_boot = std::chrono::milliseconds(ticks * 1000 / hz);
  return std::chrono::system_clock::time_point(std::chrono::seconds(boot_secs)) + since_boot;
}

std::optional<uint64_t> process_resident_bytes(uint32_t pid) {
  auto status = read_file(fs::path("/proc") / std::to_string(pid) / "status");
  if (!status) return std::nullopt;
  size_t at = status->find("\nVmRSS:");
  unsigned long long kb = 0;
  // Kernel threads have no VmRSS line and so give none.
  if (at == std::string::npos || std::sscanf(status->c_str() + at + 7, " %llu", &kb) != 1) return std::nullopt;
  return kb * 1024;
}

std::optional<std::string> process_image_name(uint32_t pid) {
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  fs::path exe = fs::read_symlink(dir / "exe", ec);
  if (!ec && !exe.filename().empty()) return repair_utf8(exe.filename().string());
  if (auto comm = read_file(dir / "comm")) return repair_utf8(std::string(trim(*comm)));
  return std::nullopt;
}

// A line of /proc/locks: "N: POSIX  ADVISORY  WRITE PID MAJ:MIN:INODE START END"
// (hex device numbers; an OFD lock shows pid -1, a blocked request "->").
std::vector<uint32_t> write_lock_holders(const std::vector<fs::path>& files) {
  std::set<std::string> wanted;
  for (const fs::path& f : files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) == 0)
      wanted.insert(fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino));
  }
  std::set<uint32_t> holders;
  auto locks = wanted.empty() ? Result<std::string>(Error{}) : read_file("/proc/locks");
  if (!locks) return {};
  const uint32_t own = current_pid();
  for (std::string_view rest = *locks; !rest.empty();) {
    size_t end = rest.find('\n');
    std::string line(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    char kind[16] = {}, mode[16] = {}, access[16] = {}, file[64] = {};
    long pid = 0;
    if (line.find("->") != std::string::npos) continue;
    if (std::sscanf(line.c_str(), "%*[^:]: %15s %15s %15s %ld %63s", kind, mode, access, &pid, file) != 5) continue;
    if (std::string_view(access) != "WRITE" || pid <= 0 || static_cast<uint32_t>(pid) == own) continue;
    if (wanted.count(file)) holders.insert(static_cast<uint32_t>(pid));
  }
  return {holders.begin(), holders.end()};
}

}  // namespace vesk::platform
