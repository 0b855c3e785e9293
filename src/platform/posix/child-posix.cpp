/*
 * Starts a child with posix_spawn and collects its exit status with waitpid. start turns the
 * options into argument and environment arrays and a list of file actions; the other methods work
 * on the pid it stores. They share status_: once it is set, the pid is no longer signalled or
 * waited for, because the system may give a reaped pid to another process. A child with no status
 * yet when its object is destroyed is killed and reaped.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/child.h"
#include "platform/fs.h"

namespace vesk::platform {

Result<ChildProcess> ChildProcess::start(const std::filesystem::path& program, const ChildOptions& o) {
  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_s, which must not change from here until the spawn. The same
  // holds for envp and env_s.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  // The child gets exactly these variables and inherits nothing from this process's environment.
  for (const auto& [k, v] : o.env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::filesystem::path stdin_path = "/dev/null";
  if (o.stdin_text) {
    stdin_path = temp_dir() / ("vesk-stdin-" + std::to_string(::getpid()) + "-" +
                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    if (auto s = write_file(stdin_path, *o.stdin_text); !s) return s.error();
  }
  // The child carries these actions out in the order they are added, so relative output paths are
  // resolved before the change of directory.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
  if (!o.stdout_file.empty())
    posix_spawn_file_actions_addopen(&fa, 1, o.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!o.stderr_file.empty())
    posix_spawn_file_actions_addopen(&fa, 2, o.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  // Runs last and leaves the child only descriptors 0, 1 and 2.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  keep_child_statuses();
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (o.stdin_text) remove_file(stdin_path);  // the child holds it open already
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return Error{std::strerror(rc)};
  return ChildProcess(pid, -1, static_cast<uint32_t>(pid));
}

ChildProcess::~ChildProcess() {
  if (process_ > 0 && !status_) {
    ::kill(static_cast<pid_t>(process_), SIGKILL);
    int ws;
    ::waitpid(static_cast<pid_t>(process_), &ws, 0);
  }
}

// Checks every 10 ms, and at least once even with a time-out of 0. None means still running or
// that waitpid failed; status_ then stays unset, so a later call can try again.
std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int ws = 0;
    pid_t r = ::waitpid(static_cast<pid_t>(process_), &ws, WNOHANG);
    if (r == static_cast<pid_t>(process_)) {
      status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Blocks without limit, resuming after signals. A child killed by SIGKILL (9) gives 137; a failing
// waitpid gives -1, which is stored as the final status.
int ChildProcess::wait() {
  if (status_) return *status_;
  int ws = 0;
  pid_t r;
  while ((r = ::waitpid(static_cast<pid_t>(process_), &ws, 0)) < 0 && errno == EINTR) {
  }
  status_ = r < 0 ? -1 : WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return *status_;
}

void ChildProcess::interrupt() {
  if (process_ > 0 && !status_) ::kill(static_cast<pid_t>(process_), SIGINT);
}

void ChildProcess::kill() {
  if (process_ > 0 && !status_) ::kill(static_cast<pid_t>(process_), SIGKILL);
}

}  // namespace vesk::platform
