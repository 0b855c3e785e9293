#!/usr/bin/env bash
# Builds the release preset (and vesk linked statically, for comparison) and
# runs the performance table: every vesk figure beside its reference in one
# run, medians over repetitions with their spread, and the ratios against
# their goals. Arguments go to vesk_bench, e.g.
#   bash scripts/bench.sh --reps 5 --idle-secs 20
# Takes about five minutes with the defaults; figures are noisy on a loaded
# machine, the ratios (taken within each repetition) much less so.
#   bash scripts/bench.sh --only stall --reps 5
# runs one group of rows, here the host whose pipe is full while a delivery
# waits and which then reads again (beside bench/reference/ref_pipe_writer.c).
#   bash scripts/bench.sh relay [--reps N] [--messages N] [--burst N]
# runs the relay's rows instead: two nodes through a private redis-server.
#   bash scripts/bench.sh mcp [--reps N] [--messages N]
# runs the MCP server's rows: a send_message call beside a `vesk send` process,
# and the read-and-acknowledge round trip of 100 messages beside a direct take.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
if [ "${1:-}" = relay ]; then
  shift
  cmake --build --preset release --target vesk_bench_relay
  exec ./build/release/bench/vesk_bench_relay "$@"
fi
if [ "${1:-}" = mcp ]; then
  shift
  cmake --build --preset release --target vesk_bench_mcp
  exec ./build/release/bench/vesk_bench_mcp "$@"
fi
cmake --build --preset release --target vesk_bench vesk_bench_storage
# The process rows also measure vesk and the same-work C sender linked
# statically from the same objects (bench/CMakeLists.txt), to show what
# loading Debian's shared libraries costs at start-up.
cmake --build --preset release --target vesk_static ref_sender_static
VESK_BENCH_STATIC_VESK=$PWD/build/release/bench/static/vesk_static \
  VESK_BENCH_STATIC_SENDER=$PWD/build/release/bench/static/ref_sender_static ./build/release/bench/vesk_bench "$@"
