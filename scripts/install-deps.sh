#!/usr/bin/env bash
# Installs every build and test dependency on Debian 12, the Windows cross
# build's included (mingw-w64, Wine to run its tests; npm fetches the SQLite
# amalgamation and a deb-src entry lets apt-get fetch utf8proc's sources
# during its configure). Idempotent: does nothing when all is present.
# Debian starts a system Redis service on install where services may start;
# nothing here uses it (the relay's tests run a private redis-server).
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  libsqlite3-dev nlohmann-json3-dev libfmt-dev libcli11-dev libutf8proc-dev
  libgtest-dev libbenchmark-dev
  libhiredis-dev redis-server   # vesk relay; its tests start their own redis-server
  sqlite3 python3   # the crash harness
  mingw-w64 g++-mingw-w64-x86-64-posix wine64 wine
)
command -v npm >/dev/null || packages+=(npm)
command -v node >/dev/null || packages+=(nodejs)   # the MCP SDK test (tests/mcp)
if [ "${VESK_WITH_FUZZ:-0}" = 1 ]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

# Debian's source packages, for utf8proc's sources in the Windows build.
src_list=/etc/apt/sources.list.d/vesk-src.sources
updated=0
if [ ! -f "$src_list" ]; then
  printf '%s\n' "Types: deb-src" "URIs: http://deb.debian.org/debian" "Suites: bookworm" "Components: main" \
    "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" | $sudo tee "$src_list" >/dev/null
  $sudo apt-get update -qq
  updated=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
[ "$updated" = 1 ] || $sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
