// Messages between two nodes through vesk relay, beside the bare Redis
// round trip on the same server in the same run: a private redis-server
// (loopback, append-only file fsynced every second, its default), two homes
// with a relay each and one listener on the receiving node. Prints medians
// over the repetitions with their spread, and the ratios. A report, not a test.
//
// Usage: vesk_bench_relay [--reps N] [--messages N] [--burst N]
//
//   latency     one message at a time: send_to_agent on node A until the
//               EVENT line of the listener on node B is read; reference: XADD
//               on a kept connection until a consumer blocked in XREADGROUP
//               on another connection has the entry; and send_to_agent on
//               node B itself to the same listener (the hand-over the relay
//               makes), so the relay's own share can be read off.
//   throughput  a burst of messages from 8 sender threads until the last
//               EVENT line; reference: the same 8 senders sending the same
//               number to the same listener on node B itself (the local
//               delivery every relayed message ends in); beside it, the same
//               number of XADDs from 8 threads (a kept connection each)
//               until a consumer has read and acknowledged them all.
//   recovery    Redis stopped and started again (from its append-only
//               file): from the moment it answers again until a message
//               sent then reaches the listener on node B.
//   crash       node B dies (its relay and a frozen listener killed) while
//               its relay holds a message it read and has not handed over;
//               the id's listener then starts on node C: from the kill until
//               C's listener has the message (claimed once B's heartbeat
//               lapses, kHeartbeatTtl).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/child.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"
#include "relay/directory.h"
#include "relay/redis.h"
#include "relay/relay.h"
#include "send/send.h"
#include "storage/registry/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace vesk;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

struct Options {
  int reps = 3;
  int messages = 200;  // one at a time, per repetition
  int burst = 1000;    // per repetition
};

fs::path g_dir;
uint16_t g_port = 0;

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "vesk_bench_relay: {}\n", why);
  std::_Exit(1);
}

double ms_between(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
struct Series {
  std::vector<double> per_rep;
  void add(double x) { per_rep.push_back(x); }
  double mid() const { return median(per_rep); }
  std::string text(int precision) const {
    if (per_rep.empty()) return "-";
    auto [lo, hi] = std::minmax_element(per_rep.begin(), per_rep.end());
    return fmt::format("{:.{}f} [{:.{}f}-{:.{}f}]", median(per_rep), precision, *lo, precision, *hi, precision);
  }
};

// A child whose standard output is read line by line with arrival times.
class LineChild {
 public:
  LineChild(const fs::path& program, std::vector<std::string> args, const platform::EnvPairs& env,
            const std::string& name) {
    fs::path fifo = g_dir / (name + ".out");
    if (!platform::run_captured("mkfifo", {fifo.string()})) die("mkfifo failed");
    reader_ = std::thread([this, fifo] { read_lines(fifo); });
    platform::ChildOptions o;
    o.args = std::move(args);
    o.env = env;
    o.stdout_file = fifo;
    o.stderr_file = g_dir / (name + ".err");
    auto c = platform::ChildProcess::start(program, o);
    if (!c) die(fmt::format("cannot start {}: {}", program.string(), c.error().text));
    child_.emplace(std::move(*c));
  }
  ~LineChild() {
    child_->interrupt();
    if (!child_->wait_for(10s)) child_->kill();
    child_->wait();
    reader_.join();
  }
  uint32_t pid() const { return child_->pid(); }
  void kill() {
    child_->kill();
    child_->wait();
  }
  // The arrival of the first line after the read position that contains the needle.
  std::optional<Steady::time_point> wait_for(const std::string& needle, std::chrono::seconds timeout = 30s) {
    std::unique_lock lock(mu_);
    auto deadline = Steady::now() + timeout;
    while (true) {
      while (next_ < lines_.size()) {
        const auto& [at, text] = lines_[next_++];
        if (text.find(needle) != std::string::npos) return at;
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && next_ >= lines_.size()) return std::nullopt;
    }
  }

 private:
  void read_lines(const fs::path& fifo) {
    std::ifstream in(fifo);
    std::string text;
    while (std::getline(in, text)) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(Steady::now(), std::move(text));
      cv_.notify_all();
    }
  }
  std::optional<platform::ChildProcess> child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Steady::time_point, std::string>> lines_;
  size_t next_ = 0;
};

redis::Connection connect() {
  auto c = redis::Connection::open({"127.0.0.1", g_port, 0, ""}, 2000ms, 30000ms);
  if (!c) die(c.error().text);
  return std::move(*c);
}

std::optional<fs::path> on_path(const std::string& name) {
  auto path = platform::env_var("PATH");
  if (!path) return std::nullopt;
  for (size_t at = 0; at <= path->size();) {
    size_t end = std::min(path->find(':', at), path->size());
    fs::path p = fs::path(path->substr(at, end - at)) / name;
    if (fs::exists(p)) return p;
    at = end + 1;
  }
  return std::nullopt;
}

platform::EnvPairs env_with_home(const fs::path& root) {
  platform::EnvPairs env;
  for (auto& [k, v] : platform::environment())
    if (k != "TROV_HOME" && k != "HOME" && k != "TROV_TRACE") env.emplace_back(k, v);
  env.emplace_back("TROV_HOME", (root / "trov").string());
  env.emplace_back("HOME", root.string());
  return env;
}

// The bare reference: one consumer blocked in XREADGROUP on its own connection.
class BareConsumer {
 public:
  explicit BareConsumer(std::string key) : key_(std::move(key)), conn_(connect()) {
    auto g = conn_.command({"XGROUP", "CREATE", key_, "g", "$", "MKSTREAM"});
    if (!g || g->is_error()) die("XGROUP CREATE failed");
    thread_ = std::thread([this] { run(); });
  }
  ~BareConsumer() {
    stop_ = true;
    thread_.join();
  }
  // Until `n` entries in all were read and acknowledged; the time of the last.
  std::optional<Steady::time_point> wait_count(long n, std::chrono::seconds timeout = 60s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return read_ >= n; })) return std::nullopt;
    return last_;
  }

 private:
  void run() {
    while (!stop_) {
      auto r = conn_.command({"XREADGROUP", "GROUP", "g", "c", "COUNT", "100", "BLOCK", "200", "STREAMS", key_, ">"});
      auto at = Steady::now();
      if (!r) die(r.error().text);
      if (r->kind != redis::Value::Kind::array) continue;
      std::vector<std::string> ids;
      for (const auto& s : r->items)
        for (const auto& e : s.items[1].items) ids.push_back(e.items[0].text);
      std::vector<std::string_view> ack{"XACK", key_, "g"};
      ack.insert(ack.end(), ids.begin(), ids.end());
      if (!ids.empty()) (void)conn_.command(ack);
      std::lock_guard lock(mu_);
      read_ += static_cast<long>(ids.size());
      last_ = at;
      cv_.notify_all();
    }
  }
  std::string key_;
  redis::Connection conn_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  long read_ = 0;
  Steady::time_point last_;
};

struct Table {
  Series latency, bare_latency, latency_ratio, local_latency, floor_ratio;
  Series rate, bare_rate, rate_ratio, local_rate, local_ratio;
  Series recovery, crash;
  int lost = 0;
};

// The burst: `n` messages from 8 sender threads, each its own sender id;
// until the listener wrote the last. With `remote`, through the relay's road.
std::optional<double> burst_rate(LineChild& bob, int n, const std::string& tag, bool remote) {
  const int senders = 8;
  auto t0 = Steady::now();
  std::vector<std::thread> threads;
  std::atomic<int> not_taken{0};
  SendOutcome want = remote ? SendOutcome::relayed : SendOutcome::delivered;
  for (int s = 0; s < senders; ++s)
    threads.emplace_back([&, s] {
      for (int i = s; i < n; i += senders)
        if (send_to_agent("bob", fmt::format("bench{}", s), fmt::format("{}-{}-end", tag, i), {},
                          remote ? relay::remote_route() : RemoteRoute{}) != want)
          ++not_taken;
    });
  for (auto& th : threads) th.join();
  if (not_taken) die(fmt::format("{} burst messages ({}) were not {}", not_taken.load(), tag, remote ? "relayed" : "delivered"));
  // Lines arrive in stream order, not in the order of i: count them.
  std::optional<Steady::time_point> last;
  for (int i = 0; i < n; ++i) {
    last = bob.wait_for(tag + "-", 60s);
    if (!last) return std::nullopt;
  }
  return n / (ms_between(t0, *last) / 1000);
}

void repetition(Table& t, const Options& o, int rep, LineChild& bob, const fs::path& home_a, const fs::path& home_b) {
  fmt::print(stderr, "repetition {} of {}\n", rep + 1, o.reps);
  BareConsumer bare(fmt::format("bench:bare:{}", rep));
  auto producer = connect();
  std::vector<double> relay_ms, bare_ms, local_ms;
  for (int i = 0; i < o.messages; ++i) {
    std::string body = fmt::format("l{}-{}-end", rep, i);
    auto t0 = Steady::now();
    if (send_to_agent("bob", "bench", body, {}, relay::remote_route()) != SendOutcome::relayed) die("a message was not relayed");
    auto at = bob.wait_for(body);
    if (!at) {
      ++t.lost;
      continue;
    }
    relay_ms.push_back(ms_between(t0, *at));
    t0 = Steady::now();
    auto added = producer.command({"XADD", fmt::format("bench:bare:{}", rep), "*", "id", "x", "target", "bob",
                                   "sender", "bench", "body", body});
    if (!added || added->is_error()) die("bare XADD failed");
    auto got = bare.wait_count(i + 1);
    if (!got) die("the bare consumer lost an entry");
    bare_ms.push_back(ms_between(t0, *got));
    // The same listener reached on its own machine: the hand-over the relay makes.
    (void)platform::set_env("TROV_HOME", (home_b / "trov").string());
    body = fmt::format("h{}-{}-end", rep, i);
    t0 = Steady::now();
    if (send_to_agent("bob", "bench", body) != SendOutcome::delivered) die("a local message was not delivered");
    auto here = bob.wait_for(body);
    (void)platform::set_env("TROV_HOME", (home_a / "trov").string());
    if (!here) die("a local message was lost");
    local_ms.push_back(ms_between(t0, *here));
  }
  t.latency.add(median(relay_ms));
  t.bare_latency.add(median(bare_ms));
  t.latency_ratio.add(median(relay_ms) / median(bare_ms));
  t.local_latency.add(median(local_ms));
  t.floor_ratio.add(median(relay_ms) / (median(bare_ms) + median(local_ms)));

  const int senders = 8;
  auto rate = burst_rate(bob, o.burst, fmt::format("t{}", rep), true);
  if (!rate) ++t.lost;
  // The same senders on node B itself.
  (void)platform::set_env("TROV_HOME", (home_b / "trov").string());
  auto local_rate = burst_rate(bob, o.burst, fmt::format("u{}", rep), false);
  (void)platform::set_env("TROV_HOME", (home_a / "trov").string());
  if (!local_rate) die("local burst messages were lost");
  BareConsumer bare_burst(fmt::format("bench:burst:{}", rep));
  std::vector<std::thread> threads;
  auto t0 = Steady::now();
  for (int s = 0; s < senders; ++s)
    threads.emplace_back([&, s] {
      auto c = connect();
      for (int i = s; i < o.burst; i += senders)
        (void)c.command({"XADD", fmt::format("bench:burst:{}", rep), "*", "id", "x", "target", "bob", "sender", "bench",
                         "body", fmt::format("t{}-{}-end", rep, i)});
    });
  auto bare_last = bare_burst.wait_count(o.burst);
  for (auto& th : threads) th.join();
  if (!bare_last) die("the bare burst lost entries");
  double bare_rate = o.burst / (ms_between(t0, *bare_last) / 1000);
  t.rate.add(rate.value_or(0));
  t.bare_rate.add(bare_rate);
  t.rate_ratio.add(rate.value_or(0) / bare_rate);
  t.local_rate.add(*local_rate);
  t.local_ratio.add(rate.value_or(0) / *local_rate);
}

// Stops Redis, starts it again on the same port and data, and times a
// message sent once it answers until the listener on node B has it.
void recovery(Table& t, int rep, LineChild& bob, std::optional<platform::ChildProcess>& redis_child,
              const fs::path& server, const platform::ChildOptions& ro) {
  redis_child->interrupt();
  redis_child->wait();
  std::this_thread::sleep_for(1s);
  auto c = platform::ChildProcess::start(server, ro);
  if (!c) die("cannot start redis-server again");
  redis_child.emplace(std::move(*c));
  Steady::time_point back;
  for (int i = 0;; ++i) {
    if (i > 2000) die("redis-server did not come back");
    auto conn = redis::Connection::open({"127.0.0.1", g_port, 0, ""}, 200ms, 1000ms);
    if (conn) {
      auto pong = conn->command({"PING"});
      if (pong && !pong->is_error() && pong->text == "PONG") {
        back = Steady::now();
        break;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  std::string body = fmt::format("r{}-end", rep);
  SendOutcome o = send_to_agent("bob", "bench", body, {}, relay::remote_route());
  if (o != SendOutcome::relayed && o != SendOutcome::held) die("the message after the restart was not taken");
  auto at = bob.wait_for(body, 60s);
  if (!at) {
    ++t.lost;
    return;
  }
  t.recovery.add(ms_between(back, *at) / 1000);
}

// Node B dies holding an entry its relay read: its listener of the id is
// frozen (the relay waits for a receipt), then both are killed; the id starts
// on node C, whose relay claims the entry.
void crash(Table& t, int rep, const fs::path& node_b, const fs::path& node_c, const std::string& url) {
  std::string id = fmt::format("crash{}", rep), body = fmt::format("c{}-end", rep);
  LineChild relay_b(VESK_BIN, {"relay", "--redis", url, "--node", "B"}, env_with_home(node_b),
                    fmt::format("crash-relay-b-{}", rep));
  LineChild frozen(VESK_BIN, {"poll", id, "msg", "--fresh"}, env_with_home(node_b), fmt::format("crash-b-{}", rep));
  auto c = connect();
  auto until = [&](const std::function<bool()>& ok, const char* what) {
    auto deadline = Steady::now() + 60s;
    while (!ok()) {
      if (Steady::now() > deadline) die(what);
      std::this_thread::sleep_for(20ms);
    }
  };
  until([&] {
    auto r = relay::place(c, id);
    return r && r->has_value() && (*r)->node == "B" && (*r)->live;
  }, "the crash id was never placed on node B");
  if (!platform::run_captured("kill", {"-STOP", std::to_string(frozen.pid())})) die("cannot freeze the listener");
  if (send_to_agent(id, "bench", body, {}, relay::remote_route()) != SendOutcome::relayed) die("not relayed");
  until([&] {
    auto r = c.command({"XPENDING", relay::mailbox_key(id), relay::kGroup});
    return r && !r->is_error() && r->items.size() == 4 && r->items[0].integer == 1;
  }, "node B's relay never read the message");
  auto crashed = Steady::now();
  relay_b.kill();
  frozen.kill();
  LineChild moved(VESK_BIN, {"poll", id, "msg", "--fresh"}, env_with_home(node_c), fmt::format("crash-c-{}", rep));
  auto at = moved.wait_for(body, 60s);
  if (!at) {
    ++t.lost;
    return;
  }
  t.crash.add(ms_between(crashed, *at) / 1000);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--reps") o.reps = v;
    else if (k == "--messages") o.messages = v;
    else if (k == "--burst") o.burst = v;
    else {
      fmt::print(stderr, "unknown option {}\n", k);
      std::exit(64);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  platform::init_network();
  auto server = on_path("redis-server");
  if (!server) die("redis-server is not installed (apt-get install redis-server)");
  g_dir = platform::temp_dir() / fmt::format("vesk-bench-relay-{}", platform::current_pid());
  fs::remove_all(g_dir);
  fs::create_directories(g_dir / "redis");
  {
    auto s = platform::listen_loopback();
    auto a = s ? platform::local_address(*s) : Result<std::string>(Error{"no socket"});
    if (!a) die("no free port");
    g_port = static_cast<uint16_t>(std::stoi(a->substr(a->rfind(':') + 1)));
  }
  platform::ChildOptions ro;
  ro.args = {"--port", std::to_string(g_port), "--bind", "127.0.0.1", "--dir", (g_dir / "redis").string(),
             "--appendonly", "yes", "--save", "", "--logfile", (g_dir / "redis" / "log").string()};
  ro.env = platform::environment();
  std::optional<platform::ChildProcess> redis_child;
  if (auto c = platform::ChildProcess::start(*server, ro))
    redis_child.emplace(std::move(*c));
  else
    die("cannot start redis-server");
  for (int i = 0; i < 200; ++i) {
    if (redis::Connection::open({"127.0.0.1", g_port, 0, ""}, 200ms, 1000ms)) break;
    std::this_thread::sleep_for(25ms);
  }
  std::string url = fmt::format("redis://127.0.0.1:{}", g_port);
  fs::path node_a = g_dir / "a", node_b = g_dir / "b", node_c = g_dir / "c";
  fs::create_directories(node_a);
  fs::create_directories(node_b);
  fs::create_directories(node_c);
  Table t;
  {
    LineChild relay_a(VESK_BIN, {"relay", "--redis", url, "--node", "A"}, env_with_home(node_a), "relay-a");
    LineChild relay_b(VESK_BIN, {"relay", "--redis", url, "--node", "B"}, env_with_home(node_b), "relay-b");
    LineChild bob(VESK_BIN, {"poll", "bob", "msg", "--fresh"}, env_with_home(node_b), "bob");
    (void)platform::set_env("TROV_HOME", (node_a / "trov").string());
    auto placed = [&] {
      auto c = connect();
      auto r = relay::place(c, "bob");
      return r && r->has_value() && (*r)->node == "B" && (*r)->live && platform::exists(node_a / "trov" / "relay" / "config.json");
    };
    auto deadline = Steady::now() + 30s;
    while (!placed()) {
      if (Steady::now() > deadline) die("bob was never placed on node B");
      std::this_thread::sleep_for(50ms);
    }
    for (int rep = 0; rep < o.reps; ++rep) {
      repetition(t, o, rep, bob, node_a, node_b);
      recovery(t, rep, bob, redis_child, *server, ro);
    }
  }
  {
    LineChild relay_c(VESK_BIN, {"relay", "--redis", url, "--node", "C"}, env_with_home(node_c), "relay-c");
    for (int rep = 0; rep < o.reps; ++rep) crash(t, rep, node_b, node_c, url);
  }
  redis_child->interrupt();
  redis_child->wait();

  fmt::print("\nvesk relay: {} repetitions; each cell is the median over the repetitions [lowest-highest]; ratios "
             "are taken within each repetition. Redis {} on loopback, append-only file fsynced every second.\n\n",
             o.reps, url);
  // Every row says whether it met its goal, as the local table does.
  auto met = [](bool ok) { return ok ? "met" : "NOT MET"; };
  fmt::print("| measure | through vesk relay | bare Redis in the same run | ratio | goal | |\n|---|---|---|---|---|---|\n");
  fmt::print("| cross-node delivery latency, one message at a time ({} per repetition), ms | {} | XADD until a "
             "blocked XREADGROUP has it: {} | {}x | <= 2x | {} |\n",
             o.messages, t.latency.text(3), t.bare_latency.text(3), t.latency_ratio.text(1),
             met(t.latency_ratio.mid() <= 2));
  fmt::print("| the same, against the bare round trip plus a delivery on node B itself (send_to_agent to the "
             "listener there: {} ms), ms | {} | {} | {}x | <= 1.5x | {} |\n",
             t.local_latency.text(3), t.latency.text(3), "bare + local", t.floor_ratio.text(2),
             met(t.floor_ratio.mid() <= 1.5));
  fmt::print("| {} messages from 8 senders (threads) until the last is delivered, msg/s | {} | the same 8 senders "
             "to the same listener on node B itself: {} | {}x | >= 0.8x | {} |\n",
             o.burst, t.rate.text(0), t.local_rate.text(0), t.local_ratio.text(3), met(t.local_ratio.mid() >= 0.8));
  fmt::print("| the same burst beside bare Redis, msg/s | {} | {} XADDs from 8 connections until read and "
             "acknowledged: {} | {}x | (for reading) | |\n",
             t.rate.text(0), o.burst, t.bare_rate.text(0), t.rate_ratio.text(3));
  fmt::print("| Redis restarted: from the moment it answers until a message sent then is delivered, s | {} | - | - "
             "| <= 2 s | {} |\n",
             t.recovery.text(2), met(!t.recovery.per_rep.empty() && t.recovery.mid() <= 2));
  double crash_goal = 2 + static_cast<double>(relay::kHeartbeatTtl.count());
  fmt::print("| node B killed holding a message its relay read; the id started on node C: from the kill until C's "
             "listener has it, s | {} | - | - | <= 2 s plus the claim bound ({} s: B's heartbeat lapses) | {} |\n",
             t.crash.text(2), relay::kHeartbeatTtl.count(),
             met(!t.crash.per_rep.empty() && t.crash.mid() <= crash_goal));
  fmt::print("| messages lost | {} | - | - | 0 | {} |\n", t.lost, met(t.lost == 0));
  fs::remove_all(g_dir);
  return t.lost == 0 ? 0 : 1;
}
