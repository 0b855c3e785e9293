// A small program the tests start as a child on every platform, in place of
// shell scripts. What it does depends on its first argument:
//   exit N              exits with status N
//   sleep MS            sleeps, then exits with 0
//   echo                "out" to standard output, "err" to standard error,
//                       "eof" when standard input is empty; exits with 3
//   env FILE NAME...    writes "[value]" per variable (empty when unset) to FILE
//   spawn PROGRAM ARG... runs PROGRAM through spawn_and_wait and exits with its
//                       status; 97 and the error on standard error when it
//                       cannot start
//   listeners ID...     runs one listener per id, each on a thread of its own
//                       (a 10-minute poll interval), and exits with 0 once
//                       all have ended, 96 when one ended by an exception
//   anything else       records the call beside itself (see record below)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "listener/listener.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/program.h"

namespace {

namespace fs = std::filesystem;
namespace platform = vesk::platform;

std::string read_or_empty(const fs::path& p) {
  auto text = platform::read_file(p);
  return text ? *text : std::string();
}

// Stands in for an installed listener: appends its arguments to "args",
// writes its environment to "env.<n>" and, on systems that list them, its
// open descriptors to "fds.<n>" (n counts the calls, in "count"), then exits
// with line n of "statuses". A status ending in "rm" first renames the
// program away (a running program cannot be removed everywhere).
int record(const std::vector<std::string>& args) {
  auto self = platform::running_executable();
  if (!self) return 99;
  fs::path dir = self->parent_path();
  int n = std::atoi(read_or_empty(dir / "count").c_str()) + 1;
  (void)platform::write_file(dir / "count", std::to_string(n) + "\n");
  std::string line;
  for (size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + args[i];
  (void)platform::write_file(dir / "args", read_or_empty(dir / "args") + line + "\n");
  std::string env;
  for (const auto& [k, v] : platform::environment()) env += k + "=" + v + "\n";
  (void)platform::write_file(dir / ("env." + std::to_string(n)), env);
  if (auto fds = platform::list_dir("/proc/self/fd")) {
    std::vector<int> numbers;
    for (const auto& f : *fds) numbers.push_back(std::atoi(f.c_str()));
    std::sort(numbers.begin(), numbers.end());
    std::string text;
    for (int f : numbers) text += std::to_string(f) + " ";
    (void)platform::write_file(dir / ("fds." + std::to_string(n)), text);
  }
  std::vector<std::string> statuses;
  std::string all = read_or_empty(dir / "statuses");
  for (size_t at = 0; at < all.size();) {
    size_t end = std::min(all.find('\n', at), all.size());
    statuses.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  std::string status = static_cast<size_t>(n) <= statuses.size() ? statuses[static_cast<size_t>(n) - 1] : "";
  if (status.size() >= 2 && status.compare(status.size() - 2, 2, "rm") == 0) {
    fs::path gone = *self;
    gone += ".gone";
    (void)platform::rename_replace(*self, gone);
    status.resize(status.size() - 2);
  }
  return status.empty() ? 0 : std::atoi(status.c_str());
}

// Listeners on threads, as a program embedding several would run them: an
// interrupt may land on any of the threads.
int listeners(const std::vector<std::string>& ids) {
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (const std::string& id : ids)
    threads.emplace_back([id, &failed] {
      vesk::ListenerOptions o;
      o.id = id;
      o.mode = "msg";
      o.fresh = true;
      o.poll_interval = std::chrono::minutes(10);
      try {
        (void)vesk::run_listener(o);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "listener %s: %s\n", id.c_str(), e.what());
        ++failed;
      }
    });
  for (auto& t : threads) t.join();
  return failed ? 96 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::init_standard_streams();
  std::vector<std::string> args = platform::program_arguments(argc, argv);
  std::string what = args.size() > 1 ? args[1] : "";
  if (what == "exit" && args.size() > 2) return std::atoi(args[2].c_str());
  if (what == "sleep" && args.size() > 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(args[2].c_str())));
    return 0;
  }
  if (what == "echo") {
    std::fputs("out\n", stdout);
    std::fputs("err\n", stderr);
    if (std::getc(stdin) == EOF) std::fputs("eof\n", stdout);
    return 3;
  }
  if (what == "env" && args.size() > 2) {
    std::string text;
    for (size_t i = 3; i < args.size(); ++i) text += "[" + platform::env_var(args[i]).value_or("") + "]";
    return platform::write_file(platform::path_from_utf8(args[2]), text + "\n").ok() ? 0 : 98;
  }
  if (what == "spawn" && args.size() > 2) {
    std::vector<std::string> rest(args.begin() + 3, args.end());
    auto status = platform::spawn_and_wait(platform::path_from_utf8(args[2]), rest, {});
    if (!status) {
      std::fprintf(stderr, "%s\n", status.error().text.c_str());
      return 97;
    }
    return *status;
  }
  if (what == "listeners") return listeners(std::vector<std::string>(args.begin() + 2, args.end()));
  return record(args);
}
