// Cost of telling who holds the far end of a loopback connection, which the
// endpoint pays once per accepted connection and a sender once per send: the
// kernel's socket tables are read whole each time, so the cost grows with the
// number of TCP sockets on the machine. The argument is the number of extra
// open loopback connections (two sockets each) beside the measured one.
#include <benchmark/benchmark.h>

#include <chrono>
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

void BM_peer_owner(benchmark::State& state) {
  Sockets s(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto owner = platform::peer_owner(s.measured.server);
    if (!owner || !owner->same_user) state.SkipWithError("peer owner not found");
    benchmark::DoNotOptimize(owner);
  }
}

void BM_check_listener_holder(benchmark::State& state) {
  Sockets s(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto held = platform::check_listener_holder(s.measured.client, platform::current_pid());
    if (!held) state.SkipWithError(held.error().text.c_str());
  }
}

BENCHMARK(BM_peer_owner)->Arg(0)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_check_listener_holder)->Arg(0)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
