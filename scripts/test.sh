#!/usr/bin/env bash
# Builds and runs every test: unit tests, black-box tests and the alarm check
# program (three times in a row), in the given presets (default: release dev
# windows). The windows preset is cross-built with mingw-w64 and its tests
# run under Wine, in a Wine prefix inside the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(release dev windows)
# The Windows cross-build tools only when the windows preset is asked for.
bash scripts/install-deps.sh "${presets[@]}"

stop_wine() {
  if [ -d build/windows/wineprefix ]; then
    WINEPREFIX="$PWD/build/windows/wineprefix" wineserver -k 2>/dev/null || true
  fi
}
trap stop_wine EXIT

# The reason each skipped test of the last ctest run of a preset gave.
print_skips() {
  local log="build/$1/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || return 0
  awk '/: Skipped$/ { getline reason } /^\[  SKIPPED \] [^0-9].* \(/ { print "skipped " $4 ": " reason }' "$log"
  # The package's checks (tests/package) say why they skip on a line of their own.
  grep -h '^skipped: ' "$log" || true
}

for preset in "${presets[@]}"; do
  echo "=== preset $preset"
  cmake --preset "$preset" >/dev/null
  if [ "$preset" = windows ]; then
    build/windows/wine-run.sh cmd /c ver >/dev/null  # makes the Wine prefix once
  fi
  cmake --build --preset "$preset"
  if [ "$preset" = windows ]; then
    # Tests stop listeners with a console interrupt, which needs a console:
    # Wine gives a program one only in a terminal, so the tests run in one.
    # Now and then Wine fails to start a test program at all (no output, an
    # exit in tens of milliseconds; seen once in four full runs, in a test of
    # pure arithmetic): a test that fails here gets one more run.
    script -qec "ctest --preset windows -E '^alarm_check\$' --repeat until-pass:2" /dev/null
  else
    ctest --preset "$preset" -E '^alarm_check$'
  fi
  print_skips "$preset"
  ctest --preset "$preset" -R '^alarm_check$' --repeat until-fail:3
done
