// End-to-end figures of a real listener process (a report, not a test):
//   latency   send_to_agent to an idle listener until its EVENT line is read,
//             beside a raw loopback connect-send-close of the same bytes
//   lateness  start of an alarm's target second to its EVENT line
//   idle      CPU time of an idle listener with the idle marker present and absent
// Usage: vesk_bench_listener [messages=1000] [alarms=50] [idle_secs=30]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "common/base/clock.h"
#include "common/registry/registry.h"
#include "platform/child.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"
#include "vesk/new_alarm/pulse.h"
#include "vesk/poll/endpoint.h"
#include "vesk/poll/send.h"

namespace {

namespace fs = std::filesystem;
using namespace vesk;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double median, p99, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

// A listener whose standard output is a FIFO this process reads line by line.
struct Listener {
  std::optional<platform::ChildProcess> child;
  std::ifstream out;
  Listener(const fs::path& dir, const std::string& id) {
    fs::path fifo = dir / (id + ".fifo");
    (void)platform::run_captured("mkfifo", {fifo.string()});
    platform::ChildOptions o;
    o.args = {"poll", id, "msg", "--fresh"};
    o.env = platform::environment();
    o.stdout_file = fifo;
    o.stderr_file = dir / (id + ".err");
    // The child's open of the FIFO waits for a reader, and the spawn waits for
    // the child's open: the reader must already be waiting on another thread.
    std::thread opener([&] { out.open(fifo); });
    auto c = platform::ChildProcess::start(VESK_BIN, o);
    if (!c) {
      fmt::print(stderr, "cannot start vesk: {}\n", c.error().text);
      std::exit(1);
    }
    child.emplace(std::move(*c));
    opener.join();
  }
  std::string line() {
    std::string l;
    std::getline(out, l);
    return l;
  }
};

void wait_registered(const std::string& id, const fs::path& veskery) {
  while (!lookup_address(id, veskery) || !platform::exists(veskery / id / ".idle-ready")) std::this_thread::sleep_for(10ms);
}

void latency(const fs::path& dir, const fs::path& veskery, int n) {
  Listener l(dir, "lat");
  wait_registered("lat", veskery);
  std::vector<double> send_ms;
  for (int i = 0; i < n; ++i) {
    std::string body = fmt::format("message {}", i);
    auto t0 = Clock::now();
    send_to_agent("lat", "bench", body);
    std::string line;
    while (line.find(body + "<") == std::string::npos) line = l.line();
    send_ms.push_back(ms(Clock::now() - t0));
  }
  // The raw reference: connect, write the same frame, close, against a
  // loopback socket a thread accepts and reads.
  auto listener = platform::listen_loopback();
  std::string address = *platform::local_address(*listener);
  std::thread reader([&] {
    for (int i = 0; i < n; ++i) {
      platform::wait_readable(*listener, 5000);
      auto c = platform::accept_connection(*listener);
      if (c) (void)read_frame(*c, Clock::now() + 2s);
    }
  });
  std::vector<double> raw_ms;
  for (int i = 0; i < n; ++i) {
    std::string frame = encode_frame(wire_text("bench", fmt::format("message {}", i)));
    auto t0 = Clock::now();
    auto c = platform::connect_to(address, 2s);
    (void)platform::write_all(*c, frame, Clock::now() + 2s);
    c->close();
    raw_ms.push_back(ms(Clock::now() - t0));
  }
  reader.join();
  Stats s = stats(send_ms), r = stats(raw_ms);
  fmt::print("delivery latency over {} messages (ms): median {:.3f}, p99 {:.3f}, max {:.3f}\n", n, s.median, s.p99, s.max);
  fmt::print("raw loopback connect-send-close (ms):   median {:.3f}, p99 {:.3f}, max {:.3f}\n", r.median, r.p99, r.max);
  fmt::print("ratio (median): {:.1f}x\n", s.median / r.median);
  l.child->interrupt();
  l.child->wait_for(5s);
}

void lateness(const fs::path& dir, const fs::path& veskery, int n) {
  Listener l(dir, "late");
  wait_registered("late", veskery);
  int64_t first = now_secs() + 2;
  const int per_second = 5;
  for (int i = 0; i < n; ++i) (void)schedule_alarm("late", first + i / per_second, fmt::format("alarm {}", i));
  std::vector<double> late_ms;
  while (static_cast<int>(late_ms.size()) < n) {
    std::string line = l.line();
    auto now = std::chrono::system_clock::now();
    size_t at = line.find(">alarm ");
    if (at == std::string::npos) continue;
    int i = std::atoi(line.c_str() + at + 7);
    auto target = std::chrono::system_clock::time_point(std::chrono::seconds(first + i / per_second));
    late_ms.push_back(std::chrono::duration<double, std::milli>(now - target).count());
  }
  Stats s = stats(late_ms);
  fmt::print("alarm lateness over {} alarms (ms from the start of the target second): median {:.1f}, max {:.1f}\n", n,
             s.median, s.max);
  l.child->interrupt();
  l.child->wait_for(5s);
}

void idle_cost(const fs::path& dir, const fs::path& veskery, int secs) {
  Listener l(dir, "idle");
  wait_registered("idle", veskery);
  auto measure = [&](const char* what) {
    double before = platform::process_cpu_seconds(l.child->pid()).value_or(0);
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    double after = platform::process_cpu_seconds(l.child->pid()).value_or(0);
    fmt::print("idle CPU over {} s, {}: {:.3f} s ({:.2f}% of one core)\n", secs, what, after - before,
               100 * (after - before) / secs);
  };
  measure("idle marker present");
  platform::remove_file(veskery / "idle" / ".idle-ready");
  measure("idle marker absent");
  l.child->interrupt();
  l.child->wait_for(5s);
}

}  // namespace

int main(int argc, char** argv) {
  int messages = argc > 1 ? std::atoi(argv[1]) : 1000;
  int alarms = argc > 2 ? std::atoi(argv[2]) : 50;
  int idle_secs = argc > 3 ? std::atoi(argv[3]) : 30;
  platform::init_network();
  fs::path dir = platform::temp_dir() / ("vesk-bench-listener-" + std::to_string(platform::current_pid()));
  fs::create_directories(dir);
  (void)platform::set_env("TROV_HOME", (dir / "trov").string());
  (void)platform::set_env("HOME", dir.string());
  platform::unset_env("USERPROFILE");
  fs::path veskery = dir / "trov" / "veskery";
  latency(dir, veskery, messages);
  lateness(dir, veskery, alarms);
  idle_cost(dir, veskery, idle_secs);
  fs::remove_all(dir);
}
