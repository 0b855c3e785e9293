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

# The failed tests of the last ctest run whose program Wine did not start:
# no output at all and a test time under 0.2 s, one name a line.
wine_not_started() {
  awk '/^[0-9]+\/[0-9]+ Test: / { name = $3; lines = 0 }
       /^Output:$/ { getline; inside = 1; next }
       /^<end of output>$/ { inside = 0 }
       inside { lines++ }
       /^Test time = / { t = $4 }
       /^Test Failed/ { if (lines == 0 && t < 0.2) print name }' "$1"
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
    # pure arithmetic): a test that failed so gets one more run, and only
    # such a test; any other failure stands.
    if ! script -qec "ctest --preset windows -E '^alarm_check\$'" /dev/null; then
      not_started=$(wine_not_started build/windows/Testing/Temporary/LastTest.log)
      failed=$(grep -c . build/windows/Testing/Temporary/LastTestsFailed.log || true)
      if [ -z "$not_started" ] || [ "$(wc -l <<<"$not_started")" -ne "$failed" ]; then
        echo "failed under Wine (other than Wine not starting the program)" >&2
        exit 1
      fi
      echo "Wine did not start: $not_started; running them once more"
      script -qec "ctest --preset windows -R '^($(paste -sd'|' <<<"$not_started"))\$'" /dev/null
    fi
  else
    ctest --preset "$preset" -E '^alarm_check$'
  fi
  print_skips "$preset"
  ctest --preset "$preset" -R '^alarm_check$' --repeat until-fail:3
done
