// The performance table in one run: every vesk figure beside its reference,
// measured in the same run and interleaved where the two can take turns, each
// repetition with fresh listeners; prints medians with their spread over the
// repetitions and the ratios against their goals. A report, not a test.
//
// Usage: vesk_bench [--reps N] [--idle-secs S] [--messages N] [--history-rows N] [--notices N]
//                   [--plain-senders N] [--plain-frames N] [--stalls N] [--only GROUP,...]
// --only runs some groups of rows (see Options::runs), e.g. --only burst,plain.
//
// The references are small C programs built beside this one (bench/reference).
// VESK_BENCH_VESK in the environment names another vesk program to measure
// (an earlier build, say) in place of the one built beside this bench.
// VESK_BENCH_STATIC_VESK and VESK_BENCH_STATIC_SENDER name a vesk and a
// same-work C sender linked statically (scripts/bench.sh builds them,
// vesk_static and ref_sender_static): the process rows then measure them
// too, taking turns with the dynamic ones, and show what the dynamic loader
// costs at start-up.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "message/wire.h"
#include "platform/child.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"
#include "reference/ref_send.h"
#include "send/send.h"
#include "sqlite/sqlite.h"
#include "storage/registry/registry.h"
#include "storage/spool/spool.h"
#include "storage/veskery/layout.h"

namespace {

namespace fs = std::filesystem;
using namespace vesk;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using System = std::chrono::system_clock;

struct Options {
  int reps = 3;
  int idle_secs = 60;
  int messages = 100;        // per repetition, for the one-at-a-time delivery rows
  int processes = 20;        // per repetition, for the process rows
  int alarms = 32;           // per repetition
  int burst = 1000;          // messages from 8 concurrent senders
  int burst_processes = 200; // the same with sender processes
  int history_rows = 100000;
  int rss_messages = 10000;
  int notices = 10;  // per repetition, for each file-notice row
  int plain_senders = 32;
  int plain_frames = 2000;  // per repetition, from the plain senders together
  int stalls = 20;          // per repetition, for the stalled host's row
  // The groups of rows to run (comma-separated), or all of them: idle, alarm,
  // delivery, send, version, notice, busy, burst, plain, stall, rss.
  std::string only;
  bool runs(std::string_view group) const {
    if (only.empty()) return true;
    std::string list = "," + only + ",";
    return list.find(fmt::format(",{},", group)) != std::string::npos;
  }
};

fs::path g_dir;      // scratch directory of this run
fs::path g_veskery;  // <g_dir>/trov/veskery
fs::path g_vesk;     // the vesk program measured
fs::path g_static_vesk, g_static_sender;  // statically linked builds, when given

double ms_between(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// ---- statistics ------------------------------------------------------------

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}
double median(const std::vector<double>& v) { return quantile(v, 0.5); }

// One figure per repetition; reported as median [min–max].
struct Series {
  std::vector<double> per_rep;
  void add(double x) { per_rep.push_back(x); }
  std::string text(int precision) const {
    if (per_rep.empty()) return "-";
    auto [lo, hi] = std::minmax_element(per_rep.begin(), per_rep.end());
    return fmt::format("{:.{}f} [{:.{}f}-{:.{}f}]", median(per_rep), precision, *lo, precision, *hi, precision);
  }
};

// ---- a child whose standard output is read line by line, with arrival times -

struct Line {
  Steady::time_point at;
  System::time_point wall;
  std::string text;
};

class LineChild {
 public:
  LineChild(const fs::path& program, std::vector<std::string> args, const std::string& name, const fs::path& cwd = {},
            const platform::EnvPairs& extra_env = {}) {
    fs::path fifo = g_dir / (name + ".out");
    if (!platform::run_captured("mkfifo", {fifo.string()})) die("mkfifo failed");
    // The child's open of the FIFO waits for this reader, and the spawn waits
    // for the child's open: the reader opens on its own thread.
    reader_ = std::thread([this, fifo] { read_lines(fifo); });
    platform::ChildOptions o;
    o.args = std::move(args);
    o.env = platform::environment();
    o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
    o.stdout_file = fifo;
    o.stderr_file = g_dir / (name + ".err");
    o.cwd = cwd;
    auto c = platform::ChildProcess::start(program, o);
    if (!c) die(fmt::format("cannot start {}: {}", program.string(), c.error().text));
    child_.emplace(std::move(*c));
  }
  ~LineChild() { stop(); }

  uint32_t pid() const { return child_->pid(); }
  // Blocks until the child has ended.
  void wait_exit() {
    child_->wait();
    exited_ = true;
  }

  void stop() {
    if (!child_) return;
    if (!exited_) child_->interrupt();
    if (!child_->wait_for(10s)) child_->kill();
    child_->wait();
    if (reader_.joinable()) reader_.join();
    child_.reset();
  }

  // The first line at or after the read position that contains the needle;
  // earlier lines are passed over. Dies after the time-out.
  Line wait_for(const std::string& needle, std::chrono::seconds timeout = 30s) {
    std::unique_lock lock(mu_);
    auto deadline = Steady::now() + timeout;
    while (true) {
      while (next_ < lines_.size()) {
        const Line& l = lines_[next_++];
        if (l.text.find(needle) != std::string::npos) return l;
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && next_ >= lines_.size())
        die(fmt::format("no line with '{}' within {} s", needle, timeout.count()));
    }
  }

  // How many lines at or after the read position contain the needle, waiting
  // until n have or the deadline has passed; the read position moves past
  // every line looked at. Returns the count and the arrival of the last one.
  std::pair<int, Steady::time_point> count_until(const std::string& needle, int n, Steady::time_point deadline) {
    std::unique_lock lock(mu_);
    int seen = 0;
    Steady::time_point last{};
    while (seen < n) {
      while (next_ < lines_.size() && seen < n) {
        const Line& l = lines_[next_++];
        if (l.text.find(needle) == std::string::npos) continue;
        ++seen;
        last = l.at;
      }
      if (seen >= n || cv_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    return {seen, last};
  }

  // Arrival of the n-th line containing the needle, counting from the read position.
  Line wait_count(const std::string& needle, int n, std::chrono::seconds timeout = 120s) {
    Line last;
    for (int i = 0; i < n; ++i) last = wait_for(needle, timeout);
    return last;
  }

 private:
  [[noreturn]] static void die(const std::string& why) {
    fmt::print(stderr, "vesk_bench: {}\n", why);
    std::_Exit(1);
  }

  void read_lines(const fs::path& fifo) {
    std::ifstream in(fifo);
    std::string text;
    while (std::getline(in, text)) {
      Line l{Steady::now(), System::now(), std::move(text)};
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(l));
      cv_.notify_all();
    }
  }

  std::optional<platform::ChildProcess> child_;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Line> lines_;
  size_t next_ = 0;
};

fs::path reference(const char* name) { return fs::path(VESK_REFERENCE_DIR) / name; }

// A `vesk poll <id> msg --fresh` listener, waited for until it is registered
// and idle.
std::unique_ptr<LineChild> start_listener(const std::string& id, const fs::path& cwd = {},
                                          const platform::EnvPairs& extra_env = {}) {
  auto l = std::make_unique<LineChild>(g_vesk, std::vector<std::string>{"poll", id, "msg", "--fresh"}, id, cwd,
                                       extra_env);
  auto deadline = Steady::now() + 30s;
  while (!lookup_endpoint(id, g_veskery) || !platform::exists(g_veskery / id / ".idle-ready")) {
    if (Steady::now() > deadline) {
      fmt::print(stderr, "vesk_bench: listener {} did not come up\n", id);
      std::_Exit(1);
    }
    std::this_thread::sleep_for(5ms);
  }
  return l;
}

std::string address_of(const std::string& id) {
  auto row = lookup_endpoint(id, g_veskery);
  return row ? row->address : "";
}

// Connect, write one frame, close: what a sender does at the least.
bool raw_send(const std::string& address, std::string_view text) {
  auto c = platform::connect_to(address, 10s);
  if (!c) return false;
  std::string frame = encode_frame(text);
  return static_cast<bool>(platform::write_all(*c, frame, Steady::now() + 10s));
}

// Start of a process to its end, in milliseconds.
double time_process(const fs::path& program, std::vector<std::string> args) {
  platform::ChildOptions o;
  o.args = std::move(args);
  o.env = platform::environment();
  o.stdout_file = "/dev/null";
  auto t0 = Steady::now();
  auto c = platform::ChildProcess::start(program, o);
  if (!c) return -1;
  c->wait();
  return ms_between(t0, Steady::now());
}

// Spawns a process and returns it running, for measures that end elsewhere.
platform::ChildProcess spawn(const fs::path& program, std::vector<std::string> args) {
  platform::ChildOptions o;
  o.args = std::move(args);
  o.env = platform::environment();
  o.stdout_file = "/dev/null";
  auto c = platform::ChildProcess::start(program, o);
  if (!c) {
    fmt::print(stderr, "vesk_bench: cannot start {}\n", program.string());
    std::_Exit(1);
  }
  return std::move(*c);
}

// ---- the rows ----------------------------------------------------------------

struct Table {
  Series late_median, late_p99, timer_median, timer_p99, late_ratio;
  Series deliver, deliver_same, deliver_raw, deliver_ratio;
  Series send_proc, send_libs, send_same, send_ref, send_ratio, send_same_ratio;
  Series send_syscalls, send_same_syscalls;
  Series send_static, send_static_same, send_static_ratio, send_load_ms;
  // The steps of one sender process (StepTimes), `vesk send` and the same-work C sender.
  std::map<std::string, Series> steps_vesk, steps_same, steps_ratio;
  Series version, version_libs, version_ref, version_ratio, version_bare_ratio;
  Series version_static, version_static_ratio, version_load_ms;
  Series busy_store, busy_ref, busy_same, busy_ratio;
  Series marker, marker_ref, marker_ratio;
  Series stop, stop_ref, stop_ratio;
  Series drop, drop_ref, drop_ratio;
  Series idle_pct, idle_wake_ms, idle_ref_pct, idle_ref_wake_ms, idle_ratio;
  Series idle_floor_wake_ms, idle_floor_ratio, idle_floor_bare_ratio;
  Series watch_idle_pct, watch_idle_ratio;
  Series hist_deliver, hist_empty_deliver, hist_ratio;
  Series hist_idle_pct, hist_idle_empty_pct, hist_idle_ratio;
  Series burst_rate, burst_stalls, burst_ref_rate, burst_ref_stalls, burst_ratio, burst_same_rate, burst_same_ratio;
  Series pburst_rate, pburst_ref_rate, pburst_ratio;
  Series plain_rate, plain_lost, plain_ref_rate, plain_ref_lost, plain_ratio;
  Series stall, stall_ref, stall_ratio;
  double rss_first_mb = 0, rss_last_mb = 0;
  int rss_first_at = 0, rss_last_at = 0;
};

// 100,000 delivered rows written straight into a listener's spool before it starts.
void fill_history(const std::string& id, int rows) {
  auto db = open_spool(g_veskery, id);
  if (!db) return;
  auto tx = sqlite::Transaction::begin_immediate(*db);
  auto st = db->prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) VALUES (?1, ?2, ?3, 0, 1, 0)");
  if (!tx || !st) return;
  int64_t t = now_secs() - rows;
  for (int i = 0; i < rows; ++i) {
    (void)st->reset();
    (void)st->bind(1, std::string_view("someone"));
    (void)st->bind(2, fmt::format("an old message that was delivered long ago, number {}", i));
    (void)st->bind(3, t + i);
    (void)st->run();
  }
  (void)tx->commit();
}

// What a polling wake of listener `id` started in the bench's folder stats:
// its perch and spool log, its pulse file, the drop folder and the plugin
// registry.
std::vector<std::string> polled_paths(const std::string& id) {
  return {(g_veskery / id).string(), (g_veskery / id / "spool.db-wal").string(),
          (g_veskery.parent_path() / "pulses" / (id + ".json")).string(), (fs::current_path() / ".claude").string(),
          (g_dir / ".claude" / "plugins" / "installed_plugins.json").string()};
}

// The empty listener sleeps on change notification, waking only at the 30 s
// sweep; the polling one (VESK_NO_WATCH) and the one with a long history
// wake every 500 ms, as the bare reference does, and as the floor of a
// polling wake does (the same wait and stats in C).
void idle_cpu(Table& t, const Options& o, LineChild& empty, LineChild& polling, const std::string& polling_id,
              LineChild& hist) {
  LineChild bare(reference("ref_idle"), {}, fmt::format("bare-idle-{}", t.idle_pct.per_rep.size()));
  LineChild floor(reference("ref_idle_stat"), polled_paths(polling_id),
                  fmt::format("stat-idle-{}", t.idle_pct.per_rep.size()));
  std::this_thread::sleep_for(1s);  // past start-up work
  auto cpu = [](uint32_t pid) { return platform::process_cpu_seconds(pid).value_or(0); };
  double e0 = cpu(empty.pid()), p0 = cpu(polling.pid()), h0 = cpu(hist.pid()), b0 = cpu(bare.pid()),
         f0 = cpu(floor.pid());
  auto t0 = Steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.idle_secs));
  double e1 = cpu(empty.pid()), p1 = cpu(polling.pid()), h1 = cpu(hist.pid()), b1 = cpu(bare.pid()),
         f1 = cpu(floor.pid());
  double secs = ms_between(t0, Steady::now()) / 1000;
  double wakes = secs / 0.5;  // the polling listeners' interval and the reference's period
  double e = e1 - e0, p = p1 - p0, h = h1 - h0, b = b1 - b0, f = f1 - f0;
  t.idle_floor_wake_ms.add(1000 * f / wakes);
  t.idle_floor_ratio.add(f > 0 ? p / f : 0);
  t.idle_floor_bare_ratio.add(b > 0 ? f / b : 0);
  t.watch_idle_pct.add(100 * e / secs);
  t.watch_idle_ratio.add(b > 0 ? e / b : 0);
  t.idle_pct.add(100 * p / secs);
  t.idle_wake_ms.add(1000 * p / wakes);
  t.idle_ref_pct.add(100 * b / secs);
  t.idle_ref_wake_ms.add(1000 * b / wakes);
  t.idle_ratio.add(b > 0 ? p / b : 0);
  t.hist_idle_pct.add(100 * h / secs);
  t.hist_idle_empty_pct.add(100 * p / secs);
  t.hist_idle_ratio.add(p > 0 ? h / p : 0);
}

void alarm_lateness(Table& t, const Options& o, const std::string& id) {
  auto l = start_listener(id);
  // Four alarms a second, from three seconds ahead (time for the writers).
  const int per_second = 4;
  int64_t first = now_secs() + 3;
  std::vector<std::string> epochs;
  for (int i = 0; i < o.alarms; ++i) epochs.push_back(std::to_string(first + i / per_second));
  for (int i = 0; i < o.alarms; ++i) time_process(g_vesk, {"alarm", id, "--at", epochs[i], fmt::format("alarm-{}-end", i)});
  // The timer reference wakes half a second later than each alarm second so
  // the two never wake at the same moment.
  std::vector<std::string> timer_args{"500"};
  timer_args.insert(timer_args.end(), epochs.begin(), epochs.end());
  LineChild timer(reference("ref_timer"), timer_args, id + "-timer");
  std::vector<double> late, tlate;
  auto second_start = [](int64_t epoch) { return System::time_point(std::chrono::seconds(epoch)); };
  for (int i = 0; i < o.alarms; ++i) {
    Line ln = l->wait_for(fmt::format(">alarm-{}-end<", i), 60s);
    late.push_back(std::chrono::duration<double, std::milli>(ln.wall - second_start(first + i / per_second)).count());
  }
  for (int i = 0; i < o.alarms; ++i) {
    Line ln = timer.wait_for(fmt::format("timer {}", i), 60s);
    tlate.push_back(std::chrono::duration<double, std::milli>(ln.wall - second_start(first + i / per_second) - 500ms)
                        .count());
  }
  t.late_median.add(median(late));
  t.late_p99.add(quantile(late, 0.99));
  t.timer_median.add(median(tlate));
  t.timer_p99.add(quantile(tlate, 0.99));
  t.late_ratio.add(median(late) / std::max(median(tlate), 1e-3));
}

// One message at a time to an idle listener (and to one with a long
// history), beside connect-send-close to the trivial server, in turns.
void delivery(Table& t, const Options& o, LineChild& empty, const std::string& empty_id, LineChild& hist,
              const std::string& hist_id, LineChild& server, const std::string& server_address, LineChild& same,
              const std::string& same_id) {
  std::vector<double> e, h, r, m;
  std::string registry = registry_path(g_veskery).string();
  int rep = static_cast<int>(t.deliver.per_rep.size());
  for (int i = 0; i < o.messages; ++i) {
    std::string body = fmt::format("d{}-{}-end", rep, i);
    auto t0 = Steady::now();
    send_to_agent(empty_id, "bench", body);
    e.push_back(ms_between(t0, empty.wait_for(body).at));
    t0 = Steady::now();
    send_to_agent(hist_id, "bench", body);
    h.push_back(ms_between(t0, hist.wait_for(body).at));
    t0 = Steady::now();
    raw_send(server_address, wire_text("bench", body));
    r.push_back(ms_between(t0, server.wait_for(body).at));
    t0 = Steady::now();
    ref_send(registry.c_str(), same_id.c_str(), wire_text("bench", body).c_str());
    m.push_back(ms_between(t0, same.wait_for(body).at));
  }
  t.deliver.add(median(e));
  t.deliver_raw.add(median(r));
  t.deliver_same.add(median(m));
  t.deliver_ratio.add(median(e) / median(m));
  t.hist_deliver.add(median(h));
  t.hist_empty_deliver.add(median(e));
  t.hist_ratio.add(median(h) / median(e));
}

// `vesk send` processes beside the minimal C client, both to the same listener.
// The system calls a sender process makes for one send, from its mark
// "begin" to its mark "receipt" on standard error (`vesk send` under
// TROV_TRACE, ref_sender with --marks), counted in a trace by strace; its own
// marks and trace lines are not counted. None when strace is not installed
// or a mark is missing.
std::optional<double> send_syscalls(bool vesk, const std::string& id, const std::string& body) {
  const fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace)) return std::nullopt;
  const fs::path out = g_dir / "strace.txt";
  std::vector<std::string> args{"-f", "-o", out.string()};
  if (vesk) {
    args.insert(args.end(), {"-E", "TROV_TRACE=1", g_vesk.string(), "send", id, "--from", "bench", body});
  } else {
    args.insert(args.end(), {reference("ref_sender").string(), registry_path(g_veskery).string(), id,
                             wire_text("bench", body), "--marks"});
  }
  spawn(strace, args).wait();
  const std::string begin = vesk ? "\"[SEND-TIME] begin" : "\"begin\\n\"";
  const std::string end = vesk ? "\"[SEND-TIME] receipt" : "\"receipt\\n\"";
  std::ifstream in(out);
  int state = 0;  // 0 before the begin mark, 1 within the send, 2 past it
  double calls = 0;
  for (std::string line; state < 2 && std::getline(in, line);) {
    if (line.find(begin) != std::string::npos) state = 1;
    else if (line.find(end) != std::string::npos) state = state == 1 ? 2 : state;
    else if (state == 1 && line.find("[SEND") == std::string::npos && line.find("+++") == std::string::npos &&
             line.find("---") == std::string::npos)
      ++calls;
  }
  if (state != 2) return std::nullopt;
  return calls;
}

void send_processes(Table& t, const Options& o, LineChild& l, const std::string& id) {
  std::vector<double> v, r, m, ml, sv, sm;
  std::string address = address_of(id);
  std::string registry = registry_path(g_veskery).string();
  int rep = static_cast<int>(t.send_proc.per_rep.size());
  for (int i = 0; i < o.processes; ++i) {
    std::string body = fmt::format("p{}-{}-end", rep, i);
    auto t0 = Steady::now();
    auto c = spawn(g_vesk, {"send", id, "--from", "bench", body});
    v.push_back(ms_between(t0, l.wait_for(body).at));
    c.wait();
    body = fmt::format("c{}-{}-end", rep, i);
    t0 = Steady::now();
    auto rc = spawn(reference("ref_client"), {address, wire_text("bench", body)});
    r.push_back(ms_between(t0, l.wait_for(body).at));
    rc.wait();
    body = fmt::format("s{}-{}-end", rep, i);
    t0 = Steady::now();
    auto sc = spawn(reference("ref_sender"), {registry, id, wire_text("bench", body)});
    m.push_back(ms_between(t0, l.wait_for(body).at));
    sc.wait();
    body = fmt::format("l{}-{}-end", rep, i);
    t0 = Steady::now();
    auto lc = spawn(reference("ref_sender_libs"), {registry, id, wire_text("bench", body)});
    ml.push_back(ms_between(t0, l.wait_for(body).at));
    lc.wait();
    if (g_static_vesk.empty()) continue;
    body = fmt::format("ps{}-{}-end", rep, i);
    t0 = Steady::now();
    auto svc = spawn(g_static_vesk, {"send", id, "--from", "bench", body});
    sv.push_back(ms_between(t0, l.wait_for(body).at));
    svc.wait();
    body = fmt::format("ss{}-{}-end", rep, i);
    t0 = Steady::now();
    auto ssc = spawn(g_static_sender, {registry, id, wire_text("bench", body)});
    sm.push_back(ms_between(t0, l.wait_for(body).at));
    ssc.wait();
  }
  t.send_proc.add(median(v));
  t.send_ref.add(median(r));
  t.send_same.add(median(m));
  t.send_libs.add(median(ml));
  t.send_ratio.add(median(v) / median(ml));
  t.send_same_ratio.add(median(v) / median(m));
  auto calls = send_syscalls(true, id, fmt::format("t{}-end", rep));
  if (calls) l.wait_for(fmt::format("t{}-end", rep));
  auto same_calls = send_syscalls(false, id, fmt::format("tl{}-end", rep));
  if (same_calls) l.wait_for(fmt::format("tl{}-end", rep));
  if (calls && same_calls) {
    t.send_syscalls.add(*calls);
    t.send_same_syscalls.add(*same_calls);
  }
  if (sv.empty()) return;
  t.send_static.add(median(sv));
  t.send_static_same.add(median(sm));
  t.send_static_ratio.add(median(sv) / median(sm));
  t.send_load_ms.add(median(v) - median(sv));
}

// ---- the steps of one sender process ----------------------------------------

// Where a sender process spends its time, in ms from its spawn: its start (to
// the beginning of the send), the registry lookup, the owner check (the
// registered process alive and the listening socket this user's: `vesk send`
// only), the connect, the frame and its receipt, and its end (to the exit
// seen here). Both senders note when each step ended on the monotonic clock
// this process reads too (`vesk send` under TROV_TRACE, ref_sender with
// --times).
const std::vector<std::string> kSteps{"process start", "registry lookup", "owner check", "connect",
                                      "frame and receipt", "exit"};

// "NAME NS" lines, with the prefix before NAME when given; others are passed over.
std::map<std::string, long long> step_marks(const fs::path& file, std::string_view prefix) {
  std::map<std::string, long long> marks;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(prefix)) continue;
    std::string rest = line.substr(prefix.size());
    size_t space = rest.find(' ');
    if (space == std::string::npos) continue;
    marks[rest.substr(0, space)] = std::atoll(rest.c_str() + space + 1);
  }
  return marks;
}

// Runs one sender to the listener and returns its steps, or none when a mark is missing.
std::optional<std::map<std::string, double>> step_times(bool vesk, LineChild& l, const std::string& id,
                                                        const std::string& body) {
  platform::ChildOptions o;
  fs::path program = vesk ? g_vesk : reference("ref_sender");
  o.args = vesk ? std::vector<std::string>{"send", id, "--from", "bench", body}
                : std::vector<std::string>{registry_path(g_veskery).string(), id, wire_text("bench", body), "--times"};
  o.env = platform::environment();
  if (vesk) o.env.emplace_back("TROV_TRACE", "1");
  o.stdout_file = "/dev/null";
  o.stderr_file = g_dir / "steps.err";
  auto t0 = Steady::now();
  auto c = platform::ChildProcess::start(program, o);
  if (!c) return std::nullopt;
  c->wait();
  auto end = Steady::now();
  l.wait_for(body);
  auto m = step_marks(o.stderr_file, vesk ? "[SEND-TIME] " : "");
  for (const char* k : {"begin", "lookup", "connect", "receipt"})
    if (!m[k]) return std::nullopt;
  auto ms = [](long long from, long long to) { return static_cast<double>(to - from) / 1e6; };
  auto since_epoch = [](Steady::time_point t) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  };
  std::map<std::string, double> s;
  s["process start"] = ms(since_epoch(t0), m["begin"]);
  s["registry lookup"] = ms(m["begin"], m["lookup"]);
  if (vesk) {
    if (!m["alive"] || !m["owner"]) return std::nullopt;
    s["owner check"] = ms(m["lookup"], m["alive"]) + ms(m["connect"], m["owner"]);
    s["connect"] = ms(m["alive"], m["connect"]);
    s["frame and receipt"] = ms(m["owner"], m["receipt"]);
  } else {
    s["owner check"] = 0;
    s["connect"] = ms(m["lookup"], m["connect"]);
    s["frame and receipt"] = ms(m["connect"], m["receipt"]);
  }
  s["exit"] = ms(m["receipt"], since_epoch(end));
  return s;
}

// The steps of `vesk send` beside those of the same-work C sender, in turns,
// in runs of their own: the trace lines cost the measured process a little.
void send_steps(Table& t, const Options& o, LineChild& l, const std::string& id) {
  std::map<std::string, std::vector<double>> v, m;
  int rep = static_cast<int>(t.steps_vesk[kSteps[0]].per_rep.size());
  for (int i = 0; i < o.processes; ++i) {
    for (bool vesk : {true, false}) {
      auto s = step_times(vesk, l, id, fmt::format("{}{}-{}-steps", vesk ? "v" : "s", rep, i));
      if (!s) continue;
      for (const auto& [k, ms] : *s) (vesk ? v : m)[k].push_back(ms);
    }
  }
  if (v[kSteps[0]].empty() || m[kSteps[0]].empty()) return;
  for (const auto& k : kSteps) {
    t.steps_vesk[k].add(median(v[k]));
    t.steps_same[k].add(median(m[k]));
    if (median(m[k]) > 0) t.steps_ratio[k].add(median(v[k]) / median(m[k]));
  }
}

void version_start(Table& t, const Options& o) {
  std::vector<double> v, r, rl, sv;
  for (int i = 0; i < 2 * o.processes; ++i) {
    v.push_back(time_process(g_vesk, {"--version"}));
    r.push_back(time_process(reference("ref_version"), {}));
    rl.push_back(time_process(reference("ref_version_libs"), {}));
    if (!g_static_vesk.empty()) sv.push_back(time_process(g_static_vesk, {"--version"}));
  }
  t.version.add(median(v));
  t.version_ref.add(median(r));
  t.version_libs.add(median(rl));
  t.version_ratio.add(median(v) / median(rl));
  t.version_bare_ratio.add(median(v) / median(r));
  if (sv.empty()) return;
  t.version_static.add(median(sv));
  t.version_static_ratio.add(median(sv) / median(r));
  t.version_load_ms.add(median(v) - median(sv));
}

// A message sent to a busy listener (no idle marker) until its row is in the
// spool, beside an insert on a kept connection to a spool of the same kind.
void busy_store(Table& t, const Options& o, const std::string& id, const std::string& same_id) {
  std::string registry = registry_path(g_veskery).string();
  platform::remove_file(g_veskery / id / ".idle-ready");
  std::this_thread::sleep_for(600ms);  // past any iteration that saw the marker
  auto watch = sqlite::Database::open(g_veskery / id / "spool.db");
  std::string ref_id = id + "-kept";
  auto kept = open_spool(g_veskery, ref_id);
  if (!watch || !kept) return;
  (void)watch->exec("PRAGMA busy_timeout = 5000");
  auto last_row = watch->prepare("SELECT COALESCE(MAX(id), 0) FROM messages");
  auto insert = kept->prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, 0, 0)");
  if (!last_row || !insert) return;
  auto max_id = [&] {
    (void)last_row->reset();
    int64_t v = 0;
    if (last_row->step() == sqlite::Step::Row) v = last_row->column_int(0).value_or(0);
    (void)last_row->reset();
    return v;
  };
  std::vector<double> v, r, m;
  int rep = static_cast<int>(t.busy_store.per_rep.size());
  for (int i = 0; i < o.messages; ++i) {
    int64_t before = max_id();
    std::string body = fmt::format("b{}-{}-end", rep, i);
    auto t0 = Steady::now();
    send_to_agent(id, "bench", body);
    while (max_id() <= before) std::this_thread::sleep_for(50us);
    v.push_back(ms_between(t0, Steady::now()));
    t0 = Steady::now();
    (void)insert->reset();
    (void)insert->bind(1, std::string_view("bench"));
    (void)insert->bind(2, std::string_view(body));
    (void)insert->bind(3, now_secs());
    (void)insert->run();
    r.push_back(ms_between(t0, Steady::now()));
    // The same-work delivery, answered once read, plus the store.
    t0 = Steady::now();
    ref_send(registry.c_str(), same_id.c_str(), wire_text("bench", body).c_str());
    (void)insert->reset();
    (void)insert->bind(1, std::string_view("bench"));
    (void)insert->bind(2, std::string_view(body));
    (void)insert->bind(3, now_secs());
    (void)insert->run();
    m.push_back(ms_between(t0, Steady::now()));
  }
  t.busy_store.add(median(v));
  t.busy_ref.add(median(r));
  t.busy_same.add(median(m));
  t.busy_ratio.add(median(v) / median(m));
}

// ---- what the listener notices through files ---------------------------------

// The floor of noticing a file: ref_notice waiting on inotify in DIR for NAME,
// which the caller creates; ms from the creation to the "noticed" line.
struct Notice {
  std::unique_ptr<LineChild> child;
  fs::path dir;
  int count = 0;
  Notice(const fs::path& d, const std::string& name) : dir(d) {
    fs::create_directories(dir);
    child = std::make_unique<LineChild>(reference("ref_notice"), std::vector<std::string>{dir.string(), "go"}, name);
    child->wait_for("armed");
  }
  double once() {
    platform::remove_file(dir / "go");
    auto t0 = Steady::now();
    (void)platform::write_file(dir / "go", "");
    return ms_between(t0, child->wait_for(fmt::format("noticed {}", ++count)).at);
  }
};

// The host's idle marker created while a message waits in the spool, to that
// message's EVENT line.
void idle_marker_notice(Table& t, const Options& o, LineChild& l, const std::string& id) {
  int rep = static_cast<int>(t.marker.per_rep.size());
  Notice ref(g_dir / fmt::format("notice-marker{}", rep), fmt::format("notice-marker{}", rep));
  fs::path marker = g_veskery / id / ".idle-ready";
  std::vector<double> v, r;
  for (int i = 0; i < o.notices; ++i) {
    platform::remove_file(marker);
    std::string body = fmt::format("i{}-{}-end", rep, i);
    send_to_agent(id, "bench", body);  // stored: the host is busy
    std::this_thread::sleep_for(600ms);  // past the wake that took the message
    auto t0 = Steady::now();
    (void)platform::write_file(marker, "");
    v.push_back(ms_between(t0, l.wait_for(body).at));
    r.push_back(ref.once());
    // The listener restores the marker after writing.
    while (!platform::exists(marker)) std::this_thread::sleep_for(1ms);
  }
  t.marker.add(median(v));
  t.marker_ref.add(median(r));
  t.marker_ratio.add(median(v) / median(r));
}

// A stop file planted for a listener with nothing in flight, to its exit,
// beside a process that exits when it sees a file created.
void stop_notice(Table& t, const Options& o) {
  int rep = static_cast<int>(t.stop.per_rep.size());
  std::vector<double> v, r;
  for (int i = 0; i < o.notices / 2 + 1; ++i) {
    std::string id = fmt::format("stop{}-{}", rep, i);
    auto l = start_listener(id);
    std::this_thread::sleep_for(600ms);  // settled in its loop
    auto t0 = Steady::now();
    (void)platform::write_file(g_veskery / id / ".stop", "");
    l->wait_exit();
    v.push_back(ms_between(t0, Steady::now()));
    l->stop();

    fs::path dir = g_dir / fmt::format("notice-stop{}-{}", rep, i);
    fs::create_directories(dir);
    LineChild ref(reference("ref_notice"), {dir.string(), "go", "--exit"}, fmt::format("notice-stop{}-{}", rep, i));
    ref.wait_for("armed");
    t0 = Steady::now();
    (void)platform::write_file(dir / "go", "");
    ref.wait_exit();
    r.push_back(ms_between(t0, Steady::now()));
    ref.stop();
  }
  t.stop.add(median(v));
  t.stop_ref.add(median(r));
  t.stop_ratio.add(median(v) / median(r));
}

// A commune drop file written in the listener's project folder, to the
// file_drop EVENT line of its psyche listener.
void drop_notice(Table& t, const Options& o) {
  int rep = static_cast<int>(t.drop.per_rep.size());
  std::string id = fmt::format("drop{}", rep);
  fs::path project = g_dir / fmt::format("project{}", rep);
  fs::create_directories(project / ".claude");
  auto psyche = start_listener(id + "-psyche", project);
  auto l = start_listener(id, project);
  Notice ref(g_dir / fmt::format("notice-drop{}", rep), fmt::format("notice-drop{}", rep));
  fs::path drop = project / ".claude" / (id + "-commune.md");
  std::vector<double> v, r;
  for (int i = 0; i < o.notices; ++i) {
    std::this_thread::sleep_for(600ms);  // the previous file's removal seen
    auto t0 = Steady::now();
    (void)platform::write_file(drop, "");
    v.push_back(ms_between(t0, psyche->wait_for("file_drop").at));
    platform::remove_file(drop);
    r.push_back(ref.once());
  }
  t.drop.add(median(v));
  t.drop_ref.add(median(r));
  t.drop_ratio.add(median(v) / median(r));
}

// n messages from 8 threads at once; the rate until the n-th line arrived and
// the sends that took a second or more (a connect that waited for a SYN retry).
struct Burst {
  double rate = 0;
  int stalls = 0;
};
Burst burst(int n, LineChild& out, const std::string& tag, const std::function<void(const std::string&)>& send_one) {
  const int senders = 8;
  std::atomic<int> stalls{0};
  auto t0 = Steady::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      for (int i = s; i < n; i += senders) {
        auto a = Steady::now();
        send_one(fmt::format("{}-{}-end", tag, i));
        if (Steady::now() - a >= 1s) ++stalls;
      }
    });
  }
  Line last = out.wait_count(tag + "-", n, 300s);
  for (auto& th : threads) th.join();
  return {n / (ms_between(t0, last.at) / 1000), stalls.load()};
}

// The same senders against the listener and against the trivial server,
// which is registered under an id of its own so that both are reached by name.
void bursts(Table& t, const Options& o, const std::string& id, LineChild& server, const std::string& server_id,
            LineChild& same, const std::string& same_id) {
  int rep = static_cast<int>(t.burst_rate.per_rep.size());
  auto l = start_listener(id);
  auto library = [](const std::string& target) {
    return [target](const std::string& body) { send_to_agent(target, "bench", body); };
  };
  auto processes = [](const std::string& target) {
    return [target](const std::string& body) { spawn(g_vesk, {"send", target, "--from", "bench", body}).wait(); };
  };
  Burst v = burst(o.burst, *l, fmt::format("t{}", rep), library(id));
  Burst r = burst(o.burst, server, fmt::format("r{}", rep), library(server_id));
  t.burst_rate.add(v.rate);
  t.burst_stalls.add(v.stalls);
  t.burst_ref_rate.add(r.rate);
  t.burst_ref_stalls.add(r.stalls);
  t.burst_ratio.add(v.rate / r.rate);
  // For information: the same senders against the same-work listener, which
  // sends the receipt each of them waits for.
  Burst w = burst(o.burst, same, fmt::format("w{}", rep), library(same_id));
  t.burst_same_rate.add(w.rate);
  t.burst_same_ratio.add(v.rate / w.rate);
  Burst pv = burst(o.burst_processes, *l, fmt::format("q{}", rep), processes(id));
  Burst pr = burst(o.burst_processes, server, fmt::format("k{}", rep), processes(server_id));
  t.pburst_rate.add(pv.rate);
  t.pburst_ref_rate.add(pr.rate);
  t.pburst_ratio.add(pv.rate / pr.rate);
}

// Plain senders: each of `senders` threads connects to the address, writes one
// frame and closes at once, without waiting for a receipt (what the one-way
// wire allows); a connect or write that fails is retried and its frame never
// counts as written. Starts together, `frames` in all. The rate runs to the
// last line that arrived; a written frame whose line has not arrived five
// seconds after the last write is lost.
struct PlainBurst {
  double rate = 0;
  int lost = 0;
};
PlainBurst plain_burst(const Options& o, const std::string& address, LineChild& out, const std::string& tag) {
  std::atomic<int> written{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  auto t0 = Steady::now();
  for (int s = 0; s < o.plain_senders; ++s) {
    threads.emplace_back([&, s] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int i = s; i < o.plain_frames; i += o.plain_senders) {
        std::string text = wire_text(fmt::format("plain{}", s), fmt::format("{}-{}-end", tag, i));
        for (int attempt = 0; attempt < 100; ++attempt) {
          if (raw_send(address, text)) {
            ++written;
            break;
          }
          std::this_thread::sleep_for(10ms);
        }
      }
    });
  }
  while (ready.load() < o.plain_senders) std::this_thread::yield();
  t0 = Steady::now();
  go = true;
  for (auto& th : threads) th.join();
  auto [seen, last] = out.count_until(tag + "-", written.load(), Steady::now() + 5s);
  double secs = seen > 0 ? ms_between(t0, last) / 1000 : 0;
  return {secs > 0 ? seen / secs : 0, written.load() - seen};
}

// Plain senders to an idle listener beside the same senders to the
// same-work listener.
void plain_bursts(Table& t, const Options& o, LineChild& same, const std::string& same_id) {
  int rep = static_cast<int>(t.plain_rate.per_rep.size());
  std::string id = fmt::format("plain{}", rep);
  auto l = start_listener(id);
  PlainBurst v = plain_burst(o, address_of(id), *l, fmt::format("x{}", rep));
  PlainBurst r = plain_burst(o, address_of(same_id), same, fmt::format("y{}", rep));
  t.plain_rate.add(v.rate);
  t.plain_lost.add(v.lost);
  t.plain_ref_rate.add(r.rate);
  t.plain_ref_lost.add(r.lost);
  t.plain_ratio.add(r.rate > 0 ? v.rate / r.rate : 0);
}

void resident_memory(Table& t, const Options& o) {
  auto l = start_listener("rss");
  const int step = 1000;
  for (int sent = 0; sent < o.rss_messages; sent += step) {
    burst(step, *l, fmt::format("m{}", sent), [&](const std::string& body) { send_to_agent("rss", "bench", body); });
    double mb = static_cast<double>(platform::process_resident_bytes(l->pid()).value_or(0)) / (1024 * 1024);
    if (sent == 0) {
      t.rss_first_mb = mb;
      t.rss_first_at = step;
    }
    t.rss_last_mb = mb;
    t.rss_last_at = sent + step;
  }
}

// ---- a host that stops reading its pipe and reads again ---------------------

// The host's end of a FIFO a writer's standard output goes to: opened first,
// without waiting, so the writer's open goes through; read only when asked.
class StalledHost {
 public:
  explicit StalledHost(const std::string& name) : path_(g_dir / (name + ".fifo")) {
    if (!platform::run_captured("mkfifo", {path_.string()})) die("mkfifo failed");
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd_ < 0) die("cannot open the FIFO");
  }
  ~StalledHost() { ::close(fd_); }
  const fs::path& path() const { return path_; }

  // Bytes the pipe holds.
  int held() const {
    int n = 0;
    return ::ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
  }
  // Waits until the pipe holds at least `bytes` and has not grown for 20 ms:
  // the writer waits for room.
  void wait_full(int bytes) const {
    auto deadline = Steady::now() + 30s;
    int last = -1;
    while (true) {
      int now = held();
      if (now >= bytes && now == last) return;
      if (Steady::now() > deadline) die(fmt::format("the pipe did not fill ({} bytes)", now));
      last = now;
      std::this_thread::sleep_for(20ms);
    }
  }
  // Reads everything the pipe holds, then waits for the writer's next bytes:
  // ms from the read that made room to their arrival.
  double read_again() {
    std::vector<char> buf(1 << 20);
    auto t0 = Steady::now();
    if (::read(fd_, buf.data(), buf.size()) <= 0) die("the stalled pipe held nothing");
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) die("no record after the host read again");
    return ms_between(t0, Steady::now());
  }
  // Reads what the pipe holds, for as long as more comes within 50 ms.
  void drain() {
    std::vector<char> buf(1 << 20);
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 50) == 1 && ::read(fd_, buf.data(), buf.size()) > 0) {
    }
  }

 private:
  [[noreturn]] static void die(const std::string& why) {
    fmt::print(stderr, "vesk_bench: {}\n", why);
    std::_Exit(1);
  }
  fs::path path_;
  int fd_ = -1;
};

// A host whose pipe is full while a delivery waits for it reads again: ms to
// the next record on the pipe, beside a C writer that polls its output for
// room and writes its next line.
void stalled_host(Table& t, const Options& o) {
  int rep = static_cast<int>(t.stall.per_rep.size());
  // A full pipe holds 64 KiB; the listener stops on the record that did not fit.
  constexpr int kFull = 60 * 1024;
  std::vector<double> v, r;
  {
    std::string id = fmt::format("stall{}", rep);
    StalledHost host(id);
    platform::ChildOptions co;
    co.args = {"poll", id, "msg", "--fresh"};
    co.env = platform::environment();
    co.stdout_file = host.path();
    co.stderr_file = g_dir / (id + ".err");
    auto l = platform::ChildProcess::start(g_vesk, co);
    if (!l) return;
    fs::path marker = g_veskery / id / ".idle-ready";
    while (!lookup_endpoint(id, g_veskery) || !platform::exists(marker)) std::this_thread::sleep_for(5ms);
    std::string body(300, 'z');
    auto waiting = [&] {
      auto n = count_pending(id, g_veskery);
      return n ? *n : 1;
    };
    for (int i = 0; i < o.stalls; ++i) {
      // One message at a time until one had to be stored: the pipe is full
      // and the listener waits for room.
      while (waiting() == 0) send_to_agent(id, "bench", body);
      host.wait_full(kFull);
      v.push_back(host.read_again());
      host.drain();
      while (waiting() > 0 || !platform::exists(marker)) {
        host.drain();
        std::this_thread::sleep_for(1ms);
      }
    }
    l->interrupt();
    host.drain();
    l->wait_for(10s);
  }
  {
    StalledHost host(fmt::format("stall-ref{}", rep));
    platform::ChildOptions co;
    co.env = platform::environment();
    co.stdout_file = host.path();
    auto w = platform::ChildProcess::start(reference("ref_pipe_writer"), co);
    if (!w) return;
    for (int i = 0; i < o.stalls; ++i) {
      host.wait_full(kFull);
      r.push_back(host.read_again());
    }
    w->kill();
    w->wait();
  }
  t.stall.add(median(v));
  t.stall_ref.add(median(r));
  t.stall_ratio.add(median(v) / std::max(median(r), 1e-3));
}

void repetition(Table& t, const Options& o, int rep) {
  fmt::print(stderr, "repetition {} of {}\n", rep + 1, o.reps);
  std::string empty_id = fmt::format("empty{}", rep), hist_id = fmt::format("hist{}", rep);
  fill_history(hist_id, o.history_rows);
  auto empty = start_listener(empty_id);
  const platform::EnvPairs no_watch{{"VESK_NO_WATCH", "1"}};
  auto hist = start_listener(hist_id, {}, no_watch);
  std::string polling_id = fmt::format("polling{}", rep);
  auto polling = start_listener(polling_id, {}, no_watch);
  LineChild server(reference("ref_server"), {}, fmt::format("server{}", rep));
  std::string server_address = server.wait_for("127.0.0.1:").text;
  std::string server_id = fmt::format("server{}", rep);
  // A one-way peer: senders take its close after reading as delivery.
  (void)register_agent(server_id, server_address, g_veskery, false);
  // Senders check that the registered process holds the endpoint.
  if (auto db = open_registry(g_veskery)) {
    auto st = db->prepare("UPDATE agents SET pid = ?1 WHERE id = ?2");
    if (st && st->bind(1, static_cast<int64_t>(server.pid())) && st->bind(2, std::string_view(server_id))) (void)st->run();
  }

  // The same-work listener, registered with receipts under its own id.
  std::string same_id = fmt::format("same{}", rep);
  LineChild same(reference("ref_listener"), {}, same_id);
  (void)register_agent(same_id, same.wait_for("127.0.0.1:").text, g_veskery, true);
  if (auto db = open_registry(g_veskery)) {
    auto st = db->prepare("UPDATE agents SET pid = ?1 WHERE id = ?2");
    if (st && st->bind(1, static_cast<int64_t>(same.pid())) && st->bind(2, std::string_view(same_id))) (void)st->run();
  }

  if (o.runs("idle")) idle_cpu(t, o, *empty, *polling, polling_id, *hist);
  if (o.runs("alarm")) alarm_lateness(t, o, fmt::format("alarm{}", rep));
  if (o.runs("delivery")) delivery(t, o, *empty, empty_id, *hist, hist_id, server, server_address, same, same_id);
  if (o.runs("send")) {
    send_processes(t, o, *empty, empty_id);
    send_steps(t, o, *empty, empty_id);
  }
  if (o.runs("version")) version_start(t, o);
  if (o.runs("notice")) {
    idle_marker_notice(t, o, *empty, empty_id);
    stop_notice(t, o);
    drop_notice(t, o);
  }
  if (o.runs("busy")) busy_store(t, o, empty_id, same_id);
  if (o.runs("burst")) bursts(t, o, fmt::format("burst{}", rep), server, server_id, same, same_id);
  if (o.runs("plain")) plain_bursts(t, o, same, same_id);
  if (o.runs("stall")) stalled_host(t, o);
}

// ---- report ------------------------------------------------------------------

void report(const Table& t, const Options& o) {
  auto row = [](std::string_view measure, const std::string& vesk, const std::string& ref, const std::string& ratio,
                std::string_view goal, bool met) {
    fmt::print("| {} | {} | {} | {} | {} | {} |\n", measure, vesk, ref, ratio, goal, met ? "met" : "NOT MET");
  };
  // A row with no goal of its own, shown for comparison.
  auto info_row = [](std::string_view measure, const std::string& vesk, const std::string& ref,
                     const std::string& ratio) {
    fmt::print("| {} | {} | {} | {} | for comparison | |\n", measure, vesk, ref, ratio);
  };
  auto med = [](const Series& s) { return median(s.per_rep); };
  auto has = [](const Series& s) { return !s.per_rep.empty(); };
  fmt::print("\nvesk performance table: {} repetitions; each cell is the median over the repetitions "
             "[lowest-highest]; ratios are taken within each repetition.\n\n",
             o.reps);
  fmt::print("| measure | vesk | reference in the same run | ratio | goal | |\n|---|---|---|---|---|---|\n");
  if (has(t.late_median)) {
    row(fmt::format("alarm lateness, start of target second to EVENT line ({} alarms), ms", o.alarms),
        fmt::format("median {}, p99 {}", t.late_median.text(2), t.late_p99.text(1)),
        fmt::format("absolute timer wake (timerfd): median {}, p99 {}", t.timer_median.text(2), t.timer_p99.text(1)),
        t.late_ratio.text(1) + "x", "median <= 10x the timer floor, p99 <= 20 ms",
        med(t.late_ratio) <= 10 && med(t.late_p99) <= 20);
  }
  if (has(t.deliver)) {
    row("delivery to an idle listener, send_to_agent to EVENT line read, ms", t.deliver.text(3),
        "same-work C sender and listener (registry lookup, frame, receipt): " + t.deliver_same.text(3) +
            "; bare wire, connect-send-close + print: " + t.deliver_raw.text(3),
        t.deliver_ratio.text(2) + "x", "<= 1.5x", med(t.deliver_ratio) <= 1.5);
  }
  if (has(t.send_proc)) {
    row("`vesk send` process to EVENT line, ms", t.send_proc.text(2),
        "same-work C sender process loading vesk's shared libraries: " + t.send_libs.text(2) +
            "; for information: the same C sender linked to SQLite alone " + t.send_same.text(2) + " (" +
            t.send_same_ratio.text(2) + "x), bare C client process " + t.send_ref.text(2),
        t.send_ratio.text(2) + "x", "<= 1.3x", med(t.send_ratio) <= 1.3);
    if (has(t.send_syscalls))
      info_row("`vesk send` system calls per send, start of the send to its receipt (strace)",
               t.send_syscalls.text(0), "same-work C sender: " + t.send_same_syscalls.text(0),
               fmt::format("{:.2f}x", med(t.send_syscalls) / std::max(1.0, med(t.send_same_syscalls))));
    for (const auto& k : kSteps) {
      auto it = t.steps_vesk.find(k);
      if (it == t.steps_vesk.end() || !has(it->second)) continue;
      auto r = t.steps_ratio.find(k);
      fmt::print("| `vesk send` step: {}, ms | {} | same-work C sender: {} | {} | for information | |\n", k,
                 it->second.text(3), t.steps_same.at(k).text(3),
                 r != t.steps_ratio.end() && has(r->second) ? r->second.text(2) + "x" : "-");
    }
  }
  if (has(t.send_static)) {
    info_row("`vesk send` process to EVENT line, vesk and the C sender linked statically, ms", t.send_static.text(2),
             "same-work C sender process, static: " + t.send_static_same.text(2) +
                 "; the dynamic vesk's extra start-up: " + t.send_load_ms.text(2) + " ms",
             t.send_static_ratio.text(2) + "x");
  }
  if (has(t.version)) {
    row("`vesk --version` process start to exit, ms", t.version.text(2),
        "minimal C program loading vesk's shared libraries: " + t.version_libs.text(2) +
            "; for information: the bare C program " + t.version_ref.text(2) + " (" + t.version_bare_ratio.text(2) +
            "x)",
        t.version_ratio.text(2) + "x", "<= 1.3x", med(t.version_ratio) <= 1.3);
  }
  if (has(t.version_static)) {
    info_row("`vesk --version` process start to exit, vesk linked statically, ms", t.version_static.text(2),
             "minimal C program: " + t.version_ref.text(2) + "; the dynamic vesk's extra start-up: " +
                 t.version_load_ms.text(2) + " ms",
             t.version_static_ratio.text(2) + "x");
  }
  if (has(t.busy_store)) {
    row("message stored while busy (send_to_agent until the row is in the spool), ms", t.busy_store.text(3),
        "same-work C delivery plus a SQLite insert on a kept connection, same synchronous mode: " +
            t.busy_same.text(3) + "; the insert alone: " + t.busy_ref.text(3),
        t.busy_ratio.text(2) + "x", "<= 1.5x", med(t.busy_ratio) <= 1.5);
  }
  if (has(t.watch_idle_pct)) {
    row(fmt::format("idle listener CPU over {} s, change notification, no alarm, % of a core", o.idle_secs),
        t.watch_idle_pct.text(5), "bare process waking every 500 ms: " + t.idle_ref_pct.text(5),
        t.watch_idle_ratio.text(4) + "x", "<= 0.02x", med(t.watch_idle_ratio) <= 0.02);
  }
  if (has(t.idle_pct)) {
    row("idle listener CPU, VESK_NO_WATCH=1, % of a core (ms per wake)",
        fmt::format("{} ({})", t.idle_pct.text(3), t.idle_wake_ms.text(4)),
        fmt::format("C process waiting on a listening socket and a pipe and statting the listener's {} polled paths "
                    "every 500 ms: {} ms per wake; for information: the bare process waking every 500 ms {} ({}), "
                    "{}x",
                    polled_paths("").size(), t.idle_floor_wake_ms.text(4), t.idle_ref_pct.text(3),
                    t.idle_ref_wake_ms.text(4), t.idle_ratio.text(2)),
        t.idle_floor_ratio.text(2) + "x", "<= 1.3x", med(t.idle_floor_ratio) <= 1.3);
  }
  if (has(t.marker)) {
    row("idle marker created to the first spooled message's EVENT line, ms", t.marker.text(3),
        "inotify wait for a created file: " + t.marker_ref.text(3), t.marker_ratio.text(1) + "x", "<= 10 ms",
        med(t.marker) <= 10);
  }
  if (has(t.stop)) {
    row("stop file created to the listener's exit (nothing in flight), ms", t.stop.text(3),
        "process that exits on an inotify report: " + t.stop_ref.text(3), t.stop_ratio.text(1) + "x", "<= 20 ms",
        med(t.stop) <= 20);
  }
  if (has(t.drop)) {
    row("drop file written to its file_drop EVENT line (at the psyche listener), ms", t.drop.text(3),
        "inotify wait for a created file: " + t.drop_ref.text(3), t.drop_ratio.text(1) + "x", "<= 10 ms",
        med(t.drop) <= 10);
  }
  if (has(t.hist_deliver)) {
    row(fmt::format("delivery with {} delivered rows in the spool vs an empty spool, ms", o.history_rows),
        t.hist_deliver.text(3) + " vs " + t.hist_empty_deliver.text(3), "-", t.hist_ratio.text(2) + "x", "<= 1.2x",
        med(t.hist_ratio) <= 1.2);
  }
  if (has(t.hist_idle_pct)) {
    row(fmt::format("idle CPU with {} delivered rows, VESK_NO_WATCH=1, % of a core", o.history_rows), t.hist_idle_pct.text(3),
        "empty spool: " + t.hist_idle_empty_pct.text(3), t.hist_idle_ratio.text(2) + "x", "<= 1.2x",
        med(t.hist_idle_ratio) <= 1.2);
  }
  if (has(t.burst_rate)) {
    row(fmt::format("{} messages from 8 concurrent senders (send_to_agent) to an idle listener, msg/s", o.burst),
        fmt::format("{}, stalls >= 1 s: {}", t.burst_rate.text(0), t.burst_stalls.text(0)),
        fmt::format("same-work C listener (frame, receipt), same senders: {}; for information, trivial "
                    "accept-read-print server: {}, stalls: {}, vesk {}x of it",
                    t.burst_same_rate.text(0), t.burst_ref_rate.text(0), t.burst_ref_stalls.text(0),
                    t.burst_ratio.text(2)),
        t.burst_same_ratio.text(2) + "x", ">= 0.8x, 0 stalls >= 1 s",
        med(t.burst_same_ratio) >= 0.8 &&
            *std::max_element(t.burst_stalls.per_rep.begin(), t.burst_stalls.per_rep.end()) == 0);
  }
  if (has(t.pburst_rate)) {
    row(fmt::format("{} messages from 8 concurrent `vesk send` processes, msg/s", o.burst_processes),
        t.pburst_rate.text(0), "trivial accept-read-print server, same senders: " + t.pburst_ref_rate.text(0),
        t.pburst_ratio.text(2) + "x", ">= 0.8x", med(t.pburst_ratio) >= 0.8);
  }
  if (has(t.plain_rate)) {
    row(fmt::format("{} frames from {} plain senders (connect, frame, close; no receipt awaited) to an idle "
                    "listener, msg/s",
                    o.plain_frames, o.plain_senders),
        fmt::format("{}, frames lost: {}", t.plain_rate.text(0), t.plain_lost.text(0)),
        fmt::format("same-work C listener, same senders: {}, frames lost: {}", t.plain_ref_rate.text(0),
                    t.plain_ref_lost.text(0)),
        t.plain_ratio.text(2) + "x", "0 lost",
        *std::max_element(t.plain_lost.per_rep.begin(), t.plain_lost.per_rep.end()) == 0);
  }
  if (has(t.stall)) {
    row("host pipe full while a delivery waits: the host reads again to the next record on its pipe, ms",
        t.stall.text(3), "C writer polling its output for room, then writing its next line: " + t.stall_ref.text(3),
        t.stall_ratio.text(1) + "x", "<= 10 ms", med(t.stall) <= 10);
  }
  if (t.rss_last_at > 0) {
    double growth = t.rss_first_mb > 0 ? t.rss_last_mb / t.rss_first_mb : 0;
    row(fmt::format("RSS after {} messages, MB", t.rss_last_at),
        fmt::format("{:.1f} (after {}: {:.1f})", t.rss_last_mb, t.rss_first_at, t.rss_first_mb), "-",
        fmt::format("{:.2f}x", growth), "stays flat (<= 1.1x)", growth > 0 && growth <= 1.1);
  }
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--reps") o.reps = v;
    else if (k == "--idle-secs") o.idle_secs = v;
    else if (k == "--messages") o.messages = v;
    else if (k == "--processes") o.processes = v;
    else if (k == "--alarms") o.alarms = v;
    else if (k == "--burst") o.burst = v;
    else if (k == "--burst-processes") o.burst_processes = v;
    else if (k == "--history-rows") o.history_rows = v;
    else if (k == "--rss-messages") o.rss_messages = v;
    else if (k == "--notices") o.notices = v;
    else if (k == "--plain-senders") o.plain_senders = v;
    else if (k == "--plain-frames") o.plain_frames = v;
    else if (k == "--stalls") o.stalls = v;
    else if (k == "--only") o.only = argv[i + 1];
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
  g_dir = platform::temp_dir() / fmt::format("vesk-bench-{}", platform::current_pid());
  fs::remove_all(g_dir);
  fs::create_directories(g_dir);
  (void)platform::set_env("TROV_HOME", (g_dir / "trov").string());
  (void)platform::set_env("HOME", g_dir.string());
  platform::unset_env("USERPROFILE");
  platform::unset_env("TROV_TRACE");
  g_veskery = veskery_dir();
  g_vesk = platform::env_var("VESK_BENCH_VESK").value_or(VESK_BIN);
  fmt::print(stderr, "vesk: {}\n", g_vesk.string());
  auto static_vesk = platform::env_var("VESK_BENCH_STATIC_VESK");
  auto static_sender = platform::env_var("VESK_BENCH_STATIC_SENDER");
  if (static_vesk && static_sender) {
    g_static_vesk = *static_vesk;
    g_static_sender = *static_sender;
    fmt::print(stderr, "vesk linked statically: {}\n", g_static_vesk.string());
  }
  Table t;
  for (int rep = 0; rep < o.reps; ++rep) repetition(t, o, rep);
  if (o.runs("rss")) resident_memory(t, o);
  report(t, o);
  fs::remove_all(g_dir);
}
