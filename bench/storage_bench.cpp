// Cost of the storage operations, each of which opens its own connection,
// against the same insert on a connection kept open (the reference).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "shortcuts.h"
#include "spool_texts.h"
#include "storage/registry/registry.h"
#include "storage/spool/spool.h"

namespace {

namespace fs = std::filesystem;
using namespace vesk;

fs::path bench_home() {
  // The static initializer runs on the first call only, so the directory is wiped and TROV_HOME
  // set once; later calls just return the same path. The process id in the name keeps concurrent
  // runs apart.
  static fs::path home = [] {
    fs::path h = platform::temp_dir() / ("vesk-bench-" + std::to_string(platform::current_pid()));
    fs::remove_all(h);
    (void)platform::set_env("TROV_HOME", h.string());
    return h;
  }();
  return home;
}

fs::path veskery() { return bench_home() / "veskery"; }

void BM_enqueue_message(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(enqueue_message("enq", "sender", "a typical message body", veskery()));
}

// The spool is opened and the statement prepared before the loop, so the timing covers only reset,
// binds and the insert.
void BM_insert_kept_open(benchmark::State& state) {
  (void)enqueue_message("kept", "s", "x", veskery());
  auto db = open_spool(veskery(), "kept");
  auto st = db->prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)");
  // A stepped SQLite statement must be reset before it accepts new bindings, hence the reset at
  // the start of each round.
  for (auto _ : state) {
    (void)st->reset();
    (void)st->bind(1, std::string_view("sender"));
    (void)st->bind(2, std::string_view("a typical message body"));
    (void)st->bind(3, now_secs());
    (void)st->bind(4, int64_t{0});
    benchmark::DoNotOptimize(st->run());
  }
}

// Each iteration needs a fresh backlog because the previous take used it up; filling it happens
// with the clock paused, leaving only the take in the figure.
void BM_take_undelivered(benchmark::State& state) {
  const auto rows = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    for (int64_t i = 0; i < rows; ++i) (void)enqueue_message("take", "sender", "a typical message body", veskery());
    state.ResumeTiming();
    auto got = take_undelivered("take", veskery());
    // Also checks that delivered rows do not come back: with 100 rows per round, a second take
    // returning 200 would end the run with an error.
    if (!got || static_cast<int64_t>(got->size()) != rows) state.SkipWithError("wrong row count");
  }
}

// The backlog is filled ahead of the loop and counting leaves it in place, so iterations need no
// refill.
void BM_count_pending(benchmark::State& state) {
  for (int i = 0; i < 100; ++i) (void)enqueue_message("count", "s", "x", veskery());
  for (auto _ : state) benchmark::DoNotOptimize(count_pending("count", veskery()));
}

void BM_lookup_address(benchmark::State& state) {
  (void)register_agent("look", "127.0.0.1:1234", veskery());
  for (auto _ : state) benchmark::DoNotOptimize(lookup_address("look", veskery()));
}

}  // namespace

BENCHMARK(BM_enqueue_message)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_insert_kept_open)->Unit(benchmark::kMicrosecond);
// One row shows mostly the fixed cost of a call; 100 rows bring out the cost per row.
BENCHMARK(BM_take_undelivered)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_count_pending)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_lookup_address)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  // This first call to bench_home also sets the environment, before any benchmark runs.
  fs::create_directories(bench_home());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(bench_home());
}
