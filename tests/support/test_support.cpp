/*
 * Gives each test its own directory, environment and console files, and runs the built vesk as a
 * child process against them. TempHome changes this process's environment, and child_env copies
 * that environment into each vesk it starts, so the home must exist before the process does.
 * VeskProcess sends the child's output to files in its own directory; the wait functions poll
 * those files through eventually, and run_vesk wraps the same class for a run to its end.
 * OtherUser starts programs through setpriv, and its launcher can also be handed to VeskProcess.
 */
#include "test_support.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "base/clock.h"
#include "console/console.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace vesk::test {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  auto nanos = unix_nanos().value_or(0);
  // The pid separates test programs running at once, the counter separates directories within one
  // program, and the time separates runs that get the same pid.
  path_ = platform::temp_dir() / ("vesk-test-" + std::to_string(platform::current_pid()) + "-" +
                                  std::to_string(counter++) + "-" + u128_text(nanos));
  fs::create_directories(path_);
  // Resolves symbolic links so that the path compares equal to one a program reports after
  // resolving it; canonical needs the directory to exist, hence after the creation.
  path_ = fs::canonical(path_);
}

TempDir::~TempDir() {
  // With an error code a failed removal is ignored; an exception leaving a destructor would end
  // the test program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

TempHome::TempHome() {
  const std::vector<std::pair<std::string, std::optional<std::string>>> wanted = {
      {"HOME", utf8(root())},   {"TROV_HOME", utf8(trov())},   {"USERPROFILE", std::nullopt}, {"LOCALAPPDATA", std::nullopt},
      {"XDG_DATA_HOME", std::nullopt}, {"TROV_TRACE", std::nullopt}, {"VESK_HANDOFF_CHILD", std::nullopt},
      {"VESK_UNDER_WRAPPER", std::nullopt}, {"VESK_SESSION_ID", std::nullopt}, {"NO_COLOR", std::nullopt},
      {"VESK_REDIS_URL", std::nullopt}, {"VESK_REDIS_PASSWORD", std::nullopt}, {"VESK_NODE", std::nullopt},
      {"VESK_PASSWORD_FILE", std::nullopt}, {"JOURNAL_STREAM", std::nullopt}, {"NOTIFY_SOCKET", std::nullopt}};
  for (const auto& [name, value] : wanted) {
    // The old value is read before the change below; none records that the variable was unset, so
    // the destructor unsets it again instead of leaving it empty.
    saved_.emplace_back(name, platform::env_var(name));
    if (value)
      (void)platform::set_env(name, *value);
    else
      platform::unset_env(name);
  }
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    if (value)
      (void)platform::set_env(name, *value);
    else
      platform::unset_env(name);
  }
}

CapturedConsole::CapturedConsole() : out_(std::tmpfile()), err_(std::tmpfile()) { set_console_streams(out_, err_); }

CapturedConsole::~CapturedConsole() {
  // The console lets go of the files before they are closed; otherwise later output would go to a
  // closed stream.
  set_console_streams(nullptr, nullptr);
  std::fclose(out_);
  std::fclose(err_);
}

static std::string slurp(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  // Returns to the end so that the next console write appends. Each call therefore yields
  // everything captured so far, not just what is new.
  std::fseek(f, 0, SEEK_END);
  return s;
}

std::string CapturedConsole::out() { return slurp(out_); }
std::string CapturedConsole::err() { return slurp(err_); }

std::string read_text(const fs::path& p) {
  // A file that is missing or unreadable reads as empty, which lets a caller poll for a file that
  // does not exist yet.
  auto t = platform::read_file(p);
  return t ? *t : std::string();
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(platform::write_file(p, text).ok()) << p;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // timeout, and once more after the last sleep.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

fs::path built_program(const std::string& name) {
  static const fs::path dir = platform::running_executable().value_or(fs::path()).parent_path();
  return dir / (name + platform::kExeSuffix);
}

fs::path vesk_bin() { return built_program("vesk"); }
fs::path probe_bin() { return built_program("vesk_test_probe"); }

platform::ChildProcess sleeping_child() {
  auto child = platform::ChildProcess::start(probe_bin(), child_args({"sleep", "60000"}));
  if (!child) throw std::runtime_error("cannot start the probe: " + child.error().text);
  return std::move(*child);
}

platform::ChildOptions child_args(std::vector<std::string> args) {
  platform::ChildOptions o;
  o.args = std::move(args);
  return o;
}

std::string utf8(const fs::path& p) { return platform::path_to_utf8(p); }

std::string json_path(const fs::path& p) {
  std::string text = utf8(p);
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // An error ends the walk and leaves the entries found so far; a root that does not exist gives
  // an empty list.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(utf8(fs::relative(it->path(), root)));
  std::sort(out.begin(), out.end());
  return out;
}

// An inherited variable named in the extras is left out first, so it cannot appear twice: with
// HOME=/a inherited, the extra HOME=/b leaves only /b, and an empty HOME leaves none.
Env child_env(const Env& extra) {
  Env env;
  for (auto& [k, v] : platform::environment()) {
    bool overridden = false;
    for (const auto& e : extra) overridden |= e.first == k;
    if (!overridden) env.emplace_back(k, v);
  }
  for (const auto& e : extra)
    if (!e.second.empty()) env.push_back(e);
  return env;
}

RunResult run_vesk(const std::vector<std::string>& args, const Env& extra, const fs::path& cwd,
                   std::optional<std::string> stdin_text) {
  VeskProcess p(args, extra, cwd, std::move(stdin_text));
  RunResult r;
  // -1 stands for a program that did not start or was still running when the patience ran out.
  r.status = p.wait(kPatience).value_or(-1);
  r.out = p.out();
  r.err = p.err();
  return r;
}

VeskProcess::VeskProcess(const std::vector<std::string>& args, const Env& extra, const fs::path& cwd,
                         std::optional<std::string> stdin_text, const std::vector<std::string>& launcher) {
  platform::ChildOptions o;
  fs::path program = vesk_bin();
  // With the launcher {setpriv, --} and the arguments {send, bob}, the program is setpriv and its
  // arguments are --, the path of vesk, send, bob.
  if (!launcher.empty()) {
    program = launcher[0];
    o.args.assign(launcher.begin() + 1, launcher.end());
    o.args.push_back(utf8(vesk_bin()));
  }
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = child_env(extra);
  o.cwd = cwd;
  o.stdout_file = dir_.path() / "out";
  o.stderr_file = dir_.path() / "err";
  o.stdin_text = std::move(stdin_text);
  auto child = platform::ChildProcess::start(program, o);
  // After a failed start child_ stays empty: wait returns none at once, and child() must not be
  // called.
  if (child) child_.emplace(std::move(*child));
}

std::optional<int> VeskProcess::wait(std::chrono::milliseconds timeout) {
  return child_ ? child_->wait_for(timeout) : std::optional<int>();
}

bool VeskProcess::wait_out(const std::string& needle, std::chrono::milliseconds timeout) const {
  // The whole file is read again on each try, so text that arrives in several writes is still
  // found.
  return eventually([&] { return out().find(needle) != std::string::npos; }, timeout);
}

bool VeskProcess::wait_err(const std::string& needle, std::chrono::milliseconds timeout) const {
  return eventually([&] { return err().find(needle) != std::string::npos; }, timeout);
}

namespace {
constexpr const char* kSetpriv = "/usr/bin/setpriv";
}

OtherUser::OtherUser() {
  if (platform::kWindows) {
    why_not_ = "switching users takes setpriv, a Linux program: the other-user case is not exercised on Windows";
    return;
  }
  if (!fs::exists(kSetpriv)) {
    why_not_ = "setpriv is not installed: cannot run a process as another user";
    return;
  }
  platform::ChildOptions o;
  auto l = launcher();
  o.args.assign(l.begin() + 1, l.end());
  o.args.push_back("/bin/true");
  o.env = child_env();
  auto probe = platform::ChildProcess::start(kSetpriv, o);
  // A wait that times out gives none, which also differs from 0 and so counts as unavailable.
  if (!probe || probe->wait_for(kPatience) != 0)
    why_not_ = "cannot switch to uid 65534 (the tests do not run as root): the other-user case is not exercised";
}

std::vector<std::string> OtherUser::launcher() const {
  // Clearing the groups drops root's supplementary groups, which would otherwise still grant
  // access; the final -- keeps options of the command that follows from being read as setpriv's.
  return {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

Result<platform::ChildProcess> OtherUser::send_frame(const std::string& address, const std::string& text,
                                                     std::chrono::seconds hold) const {
  size_t colon = address.rfind(':');
  std::string frame;
  uint32_t len = static_cast<uint32_t>(text.size());
  // The length goes first as four bytes, highest first: 300 bytes of text give 0, 0, 1, 44.
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(len >> shift));
  frame += text;
  // A shell argument cannot hold a zero byte, and a quote in the text would end the quoted string;
  // as octal, the letter A becomes \0101 and neither can occur.
  std::string octal;  // every byte as \0NNN for printf %b
  for (unsigned char c : frame) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\0%03o", c);
    octal += buf;
  }
  // Descriptor 3 is the connection: a failed connect exits with status 3, and the sleep keeps the
  // descriptor open after the write so that the peer can still look up its owner.
  std::string script = "exec 3<>/dev/tcp/" + address.substr(0, colon) + "/" + address.substr(colon + 1) +
                       " || exit 3; printf '%b' '" + octal + "' >&3 2>/dev/null; sleep " + std::to_string(hold.count());
  platform::ChildOptions o;
  auto l = launcher();
  o.args.assign(l.begin() + 1, l.end());
  o.args.insert(o.args.end(), {"/bin/bash", "-c", script});
  o.env = child_env();
  return platform::ChildProcess::start(kSetpriv, o);
}

}  // namespace vesk::test
