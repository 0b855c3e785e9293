#!/usr/bin/env bash
# Builds the release preset and runs the performance table: every vesk figure
# beside its reference in one run, medians over repetitions with their spread,
# and the ratios against their goals. Arguments go to vesk_bench, e.g.
#   bash scripts/bench.sh --reps 5 --idle-secs 20
# Takes about five minutes with the defaults; figures are noisy on a loaded
# machine, the ratios (taken within each repetition) much less so.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target vesk_bench vesk_bench_storage
./build/release/bench/vesk_bench "$@"
