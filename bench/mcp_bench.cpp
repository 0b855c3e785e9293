// Two rows of the performance table. A send_message call to a running
// `vesk mcp` (request written to response read) beside a `vesk send` process
// (start to exit), both to the same idle listener, taking turns in one run:
// the server pays no process start per message; the goal is <= 0.3x. And
// the read-and-acknowledge round trip of 100 waiting messages (the
// read_messages answer that hands them out and the call whose ack takes
// them) beside taking the same number of rows from a spool directly, in
// this process (information). A report, not a test.
//
// Usage: vesk_bench_mcp [--reps N] [--messages N]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shortcuts.h"
#include "spool_texts.h"

#include "platform/child.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"
#include "storage/registry/registry.h"
#include "storage/spool/spool.h"
#include "storage/veskery/layout.h"

namespace {

namespace fs = std::filesystem;
using namespace vesk;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Working directory of the run, set in main before the first child starts; it holds the FIFOs and
// the children's error output.
fs::path g_dir;
fs::path g_vesk;

// Ends the process at once without running destructors, so a reader thread that is still joinable
// cannot get in the way. The working directory stays behind with the children's .err files.
[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "vesk_bench_mcp: {}\n", why);
  std::_Exit(1);
}

double ms_between(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Takes a copy because it sorts. With an even count it returns the upper of the two middle values:
// 1, 2, 3, 4 gives index 2, which is 3. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Starts a child with its standard output discarded and its errors kept in <name>.err. A failed
// start ends the benchmark, so callers get a started process.
platform::ChildProcess start(const fs::path& program, std::vector<std::string> args, const std::string& name) {
  platform::ChildOptions o;
  o.args = std::move(args);
  o.env = platform::environment();
  o.stdout_file = "/dev/null";
  o.stderr_file = g_dir / (name + ".err");
  auto c = platform::ChildProcess::start(program, o);
  if (!c) die(fmt::format("cannot start {}: {}", program.string(), c.error().text));
  return std::move(*c);
}

// `vesk mcp` on two FIFOs: requests written to one, response lines read from
// the other on a thread.
class McpServer {
 public:
  // The order matters because opening a FIFO blocks until its other end is opened too. The reader
  // thread waits on the output, the shell opens the input and then the output, and the fopen below
  // meets the shell's first open.
  explicit McpServer(const std::string& id) {
    fs::path in = g_dir / "mcp.in", out = g_dir / "mcp.out";
    for (const auto& f : {in, out})
      if (!platform::run_captured("mkfifo", {f.string()})) die("mkfifo failed");
    reader_ = std::thread([this, out] {
      std::ifstream s(out);
      for (std::string line; std::getline(s, line);) {
        // The lock covers lines_ only; the blocking read happens outside it, so call can take a
        // line while the thread waits for the next.
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(line));
        cv_.notify_all();
      }
    });
    platform::ChildOptions o;
    // Bash numbers the arguments after the command text from $0: the program, the id, the input
    // FIFO and the output FIFO. With exec the server replaces the shell, so child_ is the server
    // itself.
    o.args = {"-c", "exec \"$0\" mcp --id \"$1\" <\"$2\" >\"$3\"", g_vesk.string(), id, in.string(), out.string()};
    o.env = platform::environment();
    o.stderr_file = g_dir / "mcp.err";
    auto c = platform::ChildProcess::start("/bin/bash", o);
    if (!c) die("cannot start vesk mcp");
    child_.emplace(std::move(*c));
    requests_ = std::fopen(in.c_str(), "w");
    if (!requests_) die("cannot open the server's input");
    // MCP opens with this request. Making it here also keeps the server's startup out of the timed
    // calls.
    call("initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", nlohmann::json::object()},
                        {"clientInfo", {{"name", "bench"}, {"version", "1"}}}});
  }
  // Each step releases the next: closing the input ends the server, its exit closes the output
  // FIFO, and that ends the reader's getline loop so the join can return.
  ~McpServer() {
    std::fclose(requests_);  // standard input ends: the server exits
    child_->wait_for(10s);
    reader_.join();
  }

  // Writes one request and waits for its response line.
  nlohmann::json call(const std::string& method, nlohmann::json params) {
    int id = ++next_id_;
    std::string line = nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), requests_);
    // Without the flush the request would sit in the stdio buffer and the wait below would run
    // out.
    std::fflush(requests_);
    std::unique_lock lock(mu_);
    // The predicate also covers a response that arrived before the wait began.
    if (!cv_.wait_for(lock, 30s, [&] { return !lines_.empty(); })) die("no response within 30 s");
    auto response = nlohmann::json::parse(lines_.front());
    lines_.pop_front();
    // Only one request is open at a time, so the next line must answer it. Ids start at 1, so a
    // line without an id reads as 0 and never matches.
    if (response.value("id", 0) != id) die("a response out of order");
    return response;
  }

 private:
  std::optional<platform::ChildProcess> child_;
  std::FILE* requests_ = nullptr;
  std::thread reader_;
  // Guards lines_, which the reader thread fills and call empties.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  int next_id_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int reps = 3, messages = 100;
  // Options come in pairs of name and value: in "--reps 5 --messages 20" the names are at 1 and 3.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--reps") reps = std::atoi(argv[i + 1]);
    else if (k == "--messages") messages = std::atoi(argv[i + 1]);
    else die(fmt::format("unknown option {}", k));
  }
  platform::init_network();
  g_dir = platform::temp_dir() / fmt::format("vesk-bench-mcp-{}", platform::current_pid());
  fs::remove_all(g_dir);
  fs::create_directories(g_dir);
  (void)platform::set_env("TROV_HOME", (g_dir / "trov").string());
  (void)platform::set_env("HOME", g_dir.string());
  // The environment has to be complete before the first start, which hands platform::environment()
  // to the child.
  platform::unset_env("TROV_TRACE");
  // The variable lets another binary be measured in place of the one built in.
  g_vesk = platform::env_var("VESK_BENCH_VESK").value_or(VESK_BIN);
  fs::path veskery = veskery_dir();

  // The idle listener both senders write to.
  auto listener = start(g_vesk, {"poll", "target", "msg", "--fresh"}, "listener");
  auto deadline = Steady::now() + 30s;
  // Both signs are needed: an address to send to, and the marker that the listener is idle, which
  // is the state to be measured.
  while (!lookup_address("target", veskery) || !platform::exists(veskery / "target" / ".idle-ready")) {
    if (Steady::now() > deadline) die("the listener did not come up");
    std::this_thread::sleep_for(5ms);
  }
  McpServer server("bench");

  // One entry per repetition in each list; the report takes medians and extremes over these.
  std::vector<double> tool_rep, send_rep, ratio_rep, read_rep, direct_rep, read_ratio_rep, hand_rep, ack_rep;
  for (int rep = 0; rep < reps; ++rep) {
    std::vector<double> tool, send;
    for (int i = 0; i < messages; ++i) {
      auto t0 = Steady::now();
      auto r = server.call("tools/call", {{"name", "send_message"},
                                          {"arguments", {{"to", "target"}, {"body", fmt::format("m{}-{}", rep, i)}}}});
      tool.push_back(ms_between(t0, Steady::now()));
      // Checked after the time is taken, so the check does not count towards the call.
      if (r["result"]["structuredContent"].value("outcome", "") != "delivered") die("a tool call was not delivered: " + r.dump());
      t0 = Steady::now();
      // The time covers starting the process, the send and the exit.
      auto p = start(g_vesk, {"send", "target", "--from", "bench", fmt::format("p{}-{}", rep, i)}, "send");
      if (p.wait() != 0) die("vesk send failed");
      send.push_back(ms_between(t0, Steady::now()));
    }
    tool_rep.push_back(median(tool));
    send_rep.push_back(median(send));
    // A ratio of two medians from the same repetition: 0.9 ms against 4.5 ms gives 0.2.
    ratio_rep.push_back(median(tool) / median(send));

    // Fixed at 100 whatever --messages says, since the report text names that number. Both ids get
    // the same rows, one set for the server and one for the direct take.
    constexpr int kWaiting = 100;
    for (const char* id : {"bench", "direct"})
      for (int i = 0; i < kWaiting; ++i)
        if (!enqueue_message(id, "sender", fmt::format("w{}-{}", rep, i), veskery)) die("cannot store a message");
    auto t0 = Steady::now();
    auto read = server.call("tools/call", {{"name", "read_messages"}, {"arguments", {{"max", kWaiting}}}});
    auto t1 = Steady::now();
    auto handed = read["result"]["structuredContent"];
    // Handing the cursor back acknowledges the messages of the first call. t1 separates the two
    // calls, so their costs can be reported apart.
    auto ack = server.call("tools/call", {{"name", "read_messages"}, {"arguments", {{"ack", handed["cursor"]}}}});
    double round_trip = ms_between(t0, Steady::now());
    hand_rep.push_back(ms_between(t0, t1));
    ack_rep.push_back(ms_between(t1, Steady::now()));
    // Both counts must be exactly 100, or the comparison with the direct take would be between
    // unequal amounts of work.
    if (handed["messages"].size() != kWaiting || ack["result"]["structuredContent"].value("acknowledged", 0) != kWaiting)
      die("the read and its acknowledgement did not take the 100 messages: " + ack.dump());
    t0 = Steady::now();
    auto taken = take_undelivered_messages("direct", veskery);
    double direct = ms_between(t0, Steady::now());
    // Rows left over from an earlier repetition would also show up here, as a count above 100.
    if (!taken || taken->size() != kWaiting) die("the direct take did not take the 100 messages");
    read_rep.push_back(round_trip);
    direct_rep.push_back(direct);
    read_ratio_rep.push_back(round_trip / direct);
  }
  // Formats the median with its range: 1, 2 and 4 at precision 1 give "2.0 [1.0-4.0]". The list
  // must not be empty, because both ends are dereferenced.
  auto span = [](const std::vector<double>& v, int precision) {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return fmt::format("{:.{}f} [{:.{}f}-{:.{}f}]", median(v), precision, *lo, precision, *hi, precision);
  };
  // The goal is judged on the unrounded value, so 0.304 prints as 0.30x and still counts as not
  // met.
  double ratio = median(ratio_rep);
  fmt::print("\nvesk mcp: {} repetitions of {} messages each way; each cell is the median over the repetitions "
             "[lowest-highest]; ratios are taken within each repetition.\n\n",
             reps, messages);
  fmt::print("| measure | vesk | reference in the same run | ratio | goal | |\n|---|---|---|---|---|---|\n");
  fmt::print("| send_message tool call to an idle listener, request written to response read, ms | {} | "
             "`vesk send` process to the same listener, start to exit: {} | {}x | <= 0.3x | {} |\n",
             span(tool_rep, 3), span(send_rep, 3), span(ratio_rep, 2), ratio <= 0.3 ? "met" : "NOT MET");
  fmt::print("| read_messages of 100 waiting messages and the call whose ack takes them, first request written "
             "to last response read, ms | {} | the same number of rows taken from a spool directly in this process "
             "(take_undelivered_messages: open, select and mark in one transaction, close): {} | {}x | "
             "information | |\n",
             span(read_rep, 3), span(direct_rep, 3), span(read_ratio_rep, 2));
  fmt::print("\nWhere the round trip goes: the read that hands the 100 out (select, 100 records, the answer "
             "within its byte budget, one commit marking them handed out, the answer written) {} ms; the call "
             "whose ack takes them (the cursor's 100 rows checked against their message ids and marked, one "
             "commit; an empty look) {} ms.\n",
             span(hand_rep, 3), span(ack_rep, 3));
  // The listener is stopped before the directory it works in is removed.
  listener.interrupt();
  listener.wait_for(10s);
  // The server is still alive here, as its destructor runs when main returns. Its FIFOs are
  // already open, so losing their names does not disturb the shutdown.
  fs::remove_all(g_dir);
}
