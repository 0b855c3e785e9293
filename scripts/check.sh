#!/usr/bin/env bash
# The main job: installs what the Linux build needs (no test tools, no Windows
# cross build), builds the release preset and runs the alarm check program
# (two end-to-end checks of a real listener).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
cmake --preset release >/dev/null
cmake --build --preset release --target alarm_check vesk
./build/release/alarm_check
