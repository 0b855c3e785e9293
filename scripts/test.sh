#!/usr/bin/env bash
# Builds and runs every test: unit tests, black-box tests and the alarm check
# program (three times in a row), in the given presets (default: release dev).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(release dev)
for preset in "${presets[@]}"; do
  echo "=== preset $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -E '^alarm_check$'
  ctest --preset "$preset" -R '^alarm_check$' --repeat until-fail:3
done
