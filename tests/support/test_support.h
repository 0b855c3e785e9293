// Shared test fixtures: temporary homes, captured console streams, and the
// built vesk program run as a real process.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/result.h"
#include "platform/child.h"
#include "platform/system.h"

namespace vesk::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a test waits for what must happen: a process to start or end, a
// line, a row, a file. Far above what a sanitizer build needs on a machine
// whose cores are busy with other work (a listener's start has taken 13 s
// there), so that only a fault runs it out; a wait that holds returns as soon
// as it does. A check that something does not happen keeps its own short
// window.
inline constexpr std::chrono::milliseconds kPatience = 60s;

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A temporary home: HOME=<dir>, TROV_HOME=<dir>/trov; USERPROFILE, LOCALAPPDATA,
// XDG_DATA_HOME, TROV_TRACE, NO_COLOR, the hand-over, the relay's settings
// and systemd's JOURNAL_STREAM and NOTIFY_SOCKET are cleared.
// The previous values come back at the end.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const fs::path& root() const { return dir_.path(); }
  fs::path trov() const { return dir_.path() / "trov"; }
  fs::path veskery() const { return trov() / "veskery"; }
  fs::path perch(const std::string& id) const { return veskery() / id; }
  fs::path pulse(const std::string& id) const { return trov() / "pulses" / (id + ".json"); }

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sends the console streams of this process into real temporary files.
class CapturedConsole {
 public:
  CapturedConsole();
  ~CapturedConsole();
  std::string out();
  std::string err();

 private:
  std::FILE* out_;
  std::FILE* err_;
};

std::string read_text(const fs::path& p);
void write_text(const fs::path& p, const std::string& text);
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kPatience);

// Programs the build puts beside the test programs: vesk and the probe
// (tests/support/probe.cpp), with the platform's executable suffix.
fs::path built_program(const std::string& name);
fs::path vesk_bin();
fs::path probe_bin();
// Child options with only these arguments.
platform::ChildOptions child_args(std::vector<std::string> args);
// A live process of this user: the probe sleeping for a minute, killed when dropped.
platform::ChildProcess sleeping_child();
// UTF-8 text of a path with forward slashes, as it may be written into JSON.
std::string json_path(const fs::path& p);
// UTF-8 text of a path as the platform spells it.
std::string utf8(const fs::path& p);
// Every file and directory below the path, relative to it, sorted.
std::vector<std::string> tree(const fs::path& root);

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
using Env = std::vector<std::pair<std::string, std::string>>;
// The current environment with the extras set (an empty value unsets).
Env child_env(const Env& extra = {});
RunResult run_vesk(const std::vector<std::string>& args, const Env& extra = {}, const fs::path& cwd = {},
                   std::optional<std::string> stdin_text = std::nullopt);

// A vesk process running in the background with its streams in files.
// `launcher` (a program and its arguments) runs vesk when given.
class VeskProcess {
 public:
  VeskProcess(const std::vector<std::string>& args, const Env& extra = {}, const fs::path& cwd = {},
              std::optional<std::string> stdin_text = std::nullopt, const std::vector<std::string>& launcher = {});
  std::string out() const { return read_text(dir_.path() / "out"); }
  std::string err() const { return read_text(dir_.path() / "err"); }
  bool wait_out(const std::string& needle, std::chrono::milliseconds timeout = kPatience) const;
  bool wait_err(const std::string& needle, std::chrono::milliseconds timeout = kPatience) const;
  // The exit status, or none while it runs (or when it could not start).
  std::optional<int> wait(std::chrono::milliseconds timeout = kPatience);
  platform::ChildProcess& child() { return *child_; }

 private:
  TempDir dir_;
  std::optional<platform::ChildProcess> child_;
};

// Runs programs as the unprivileged user "nobody" (uid 65534) through
// setpriv, for tests of the trust boundary between users. Available to a test
// run as root on a machine with setpriv; why_not() says what is missing.
class OtherUser {
 public:
  static constexpr uint32_t kUid = 65534;
  OtherUser();
  bool available() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }
  // The program and arguments that run a command line as nobody.
  std::vector<std::string> launcher() const;
  // As nobody: connects to the "IPv4:PORT" address, writes one frame holding
  // `text` and keeps the connection open for `hold` (bash and /dev/tcp).
  Result<platform::ChildProcess> send_frame(const std::string& address, const std::string& text,
                                            std::chrono::seconds hold) const;

 private:
  std::string why_not_;
};

}  // namespace vesk::test
