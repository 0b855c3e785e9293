// A child process that runs beside its parent, with its standard output and
// error sent to files. Used by tests and benchmarks that drive the programs
// from outside. POSIX: posix_spawn; Windows: CreateProcessW.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/base/result.h"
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
  ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = 0; }
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills a child that is still running.
  ~ChildProcess();

  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  // The exit status (128 + signal when killed), or none when it still runs.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // Blocks until the child has ended (no polling); its exit status as above.
  int wait();
  // Console interrupt (POSIX: SIGINT).
  void interrupt();
  void kill();

 private:
  explicit ChildProcess(long pid) : pid_(pid) {}
  long pid_ = 0;
  std::optional<int> status_;
};

}  // namespace vesk::platform
