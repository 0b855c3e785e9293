// A child process that runs beside its parent, with its standard output and
// error sent to files. Used by tests and benchmarks that drive the programs
// from outside. POSIX: posix_spawn; Windows: CreateProcessW with a handle
// list, the child (and whatever it starts) in a job object that ends them all
// when the ChildProcess is destroyed.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/result.h"
#include "platform/process.h"

namespace vesk::platform {

struct ChildOptions {
  std::vector<std::string> args;           // without the program itself
  EnvPairs env;                            // the child's whole environment
  std::filesystem::path cwd;               // empty: the parent's
  std::filesystem::path stdout_file;       // empty: inherit
  std::filesystem::path stderr_file;       // empty: inherit
  std::optional<std::string> stdin_text;   // none: /dev/null
};

class ChildProcess {
 public:
  static Result<ChildProcess> start(const std::filesystem::path& program, const ChildOptions& options);
  ChildProcess(ChildProcess&& o) noexcept
      : process_(o.process_), job_(o.job_), pid_(o.pid_), status_(o.status_) {
    o.process_ = -1;
    o.job_ = -1;
    o.pid_ = 0;
  }
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills a child that is still running.
  ~ChildProcess();

  uint32_t pid() const { return pid_; }
  // The exit status (POSIX: 128 + signal when killed), or none when it still runs.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // Blocks until the child has ended (no polling); its exit status as above.
  int wait();
  // Console interrupt (POSIX: SIGINT; Windows: CTRL_C_EVENT to every process
  // of the console, which this process ignores for the moment; needs a console).
  void interrupt();
  void kill();

 private:
  ChildProcess(intptr_t process, intptr_t job, uint32_t pid) : process_(process), job_(job), pid_(pid) {}
  intptr_t process_ = -1;  // POSIX: the pid; Windows: the process handle
  intptr_t job_ = -1;      // Windows: the job object; POSIX: unused
  uint32_t pid_ = 0;
  std::optional<int> status_;
};

}  // namespace vesk::platform
