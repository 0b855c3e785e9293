#!/usr/bin/env bash
# Builds the release preset and makes the Debian package of it:
#   build/release/package/vesk_<version>_amd64.deb
# Install it with `sudo apt-get install ./build/release/package/vesk_*.deb`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh package
cmake --preset release >/dev/null
cmake --build --preset release --target vesk alarm_check vesk_compressed_docs
(cd build/release && cpack -G DEB -B package)
ls build/release/package/vesk_*.deb
