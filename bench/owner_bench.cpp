// Cost of telling who holds the far end of a loopback connection, which the
// endpoint pays once per accepted connection and a sender once per send.
// Each lookup is timed two ways: as callers make it (the exact lookup of the
// one socket) and by reading the kernel's socket tables whole, whose cost
// grows with the number of TCP sockets on the machine. The first argument is
// the number of extra open loopback connections (two sockets each) beside the
// measured one; a summary after the runs sets the two costs side by side.
// Connections closed by earlier cases linger in TIME-WAIT for a minute and
// still fill the tables, as do those of every other program on the machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/net.h"
#include "platform/process.h"
#include "platform/socket_owner.h"

namespace {

using namespace vesk;
using namespace std::chrono_literals;

struct Pair {
  platform::Socket client, server;
};

// A connected pair through `listener`.
Pair connect_pair(const platform::Socket& listener, const std::string& address) {
  Pair p;
  p.client = std::move(*platform::connect_to(address, 2s));
  platform::wait_readable(listener, 2000);
  p.server = std::move(*platform::accept_connection(listener));
  return p;
}

struct Sockets {
  platform::Socket listener;
  std::string address;
  std::vector<Pair> extra;
  Pair measured;

  explicit Sockets(int extra_pairs) {
    platform::init_network();
    listener = std::move(*platform::listen_loopback());
    address = *platform::local_address(listener);
    for (int i = 0; i < extra_pairs; ++i) extra.push_back(connect_pair(listener, address));
    measured = connect_pair(listener, address);
  }
};

// The second argument: 0 as callers look, 1 the socket tables only.
platform::OwnerLookup lookup_of(const benchmark::State& state) {
  return state.range(1) ? platform::OwnerLookup::tables : platform::OwnerLookup::any;
}

void BM_peer_owner(benchmark::State& state) {
  Sockets s(static_cast<int>(state.range(0)));
  const auto how = lookup_of(state);
  for (auto _ : state) {
    auto owner = platform::peer_owner(s.measured.server, how);
    if (!owner || !owner->same_user) state.SkipWithError("peer owner not found");
    benchmark::DoNotOptimize(owner);
  }
}

void BM_check_listener_owner(benchmark::State& state) {
  Sockets s(static_cast<int>(state.range(0)));
  const auto how = lookup_of(state);
  for (auto _ : state) {
    auto held = platform::check_listener_owner(s.measured.client, how);
    if (!held) state.SkipWithError(held.error().text.c_str());
  }
}

void cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"extra", "tables"});
  for (int extra : {0, 1000, 4000})
    for (int tables : {0, 1}) b->Args({extra, tables});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_peer_owner)->Apply(cases);
BENCHMARK(BM_check_listener_owner)->Apply(cases);

// The console report, and the time per lookup of every run kept by function
// and extra sockets, for the summary.
class Reporter : public benchmark::ConsoleReporter {
 public:
  struct Costs {
    double exact_us = 0, tables_us = 0;
  };
  std::map<std::pair<std::string, std::string>, Costs> costs;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      // args reads "extra:N/tables:T".
      const std::string& args = r.run_name.args;
      size_t slash = args.find('/');
      if (slash == std::string::npos) continue;
      double us = r.GetAdjustedRealTime() * unit_in_us(r.time_unit);
      Costs& c = costs[{r.run_name.function_name, args.substr(0, slash)}];
      (args.substr(slash + 1) == "tables:1" ? c.tables_us : c.exact_us) = us;
    }
  }

  void summary() const {
    std::printf("\n%-26s %-12s %12s %12s %10s\n", "lookup", "sockets", "as used, us", "tables, us", "tables/used");
    for (const auto& [key, c] : costs) {
      if (c.exact_us <= 0 || c.tables_us <= 0) continue;
      std::printf("%-26s %-12s %12.2f %12.2f %10.0fx\n", key.first.c_str(), key.second.c_str(), c.exact_us,
                  c.tables_us, c.tables_us / c.exact_us);
    }
  }

 private:
  static double unit_in_us(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kNanosecond: return 1e-3;
      case benchmark::kMicrosecond: return 1;
      case benchmark::kMillisecond: return 1e3;
      case benchmark::kSecond: return 1e6;
    }
    return 1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.summary();
  benchmark::Shutdown();
  return 0;
}
