#!/usr/bin/env bash
# Installs on Debian 12 what the given builds need, and nothing more:
#   scripts/install-deps.sh [build | package | release | dev | fuzz | windows]...
#   build     the Linux release build alone (scripts/check.sh)
#   package   the Linux build and what dpkg-buildpackage needs to build the
#             Debian package from debian/ and run its tests (scripts/package.sh):
#             dpkg-dev, debhelper, file (which a minimal image lacks), and the
#             tests' Redis, python3 and sqlite3
#   release, dev
#             the Linux build and its tests: Redis for the relay's tests,
#             sqlite3 and python3 for the crash harness, the package tools
#             above and lintian for the package's tests
#   fuzz      the Linux build and the libFuzzer harnesses (clang)
#   windows   the Windows cross build: the 64-bit mingw-w64 tool chain, Wine
#             to run its tests, npm to fetch the SQLite amalgamation and a
#             deb-src entry so that apt-get can fetch utf8proc's sources
# No argument means release: the Linux build and every Linux test.
# Idempotent: does nothing when all is present.
# Debian starts a system Redis service on install where services may start;
# nothing here uses it (the relay's tests run a private redis-server).
set -euo pipefail

build=(
  g++ cmake ninja-build pkg-config git
  libsqlite3-dev nlohmann-json3-dev libfmt-dev libcli11-dev libutf8proc-dev
  libhiredis-dev
  libgtest-dev libbenchmark-dev   # alarm_check is a GoogleTest program; the release build has the benchmarks
)
linux_tests=(
  redis-server        # the relay's tests start their own redis-server
  sqlite3 python3     # the crash harness
  lintian             # the package's tests (with the package tools below)
)
package=(
  dpkg-dev debhelper file         # dpkg-buildpackage, dh with CMake, dh_shlibdeps and dh_strip
  redis-server python3 sqlite3    # the tests the package build runs (debian/control's <!nocheck>)
)
windows=(
  g++-mingw-w64-x86-64-posix   # only the 64-bit tool chain: the build makes no 32-bit program
  wine64 wine                  # wine: the wine, wineboot and wineserver commands
)

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(release)
packages=("${build[@]}")
with_windows=0
for t in "${targets[@]}"; do
  case $t in
    build) ;;
    package) packages+=("${package[@]}") ;;
    release | dev)
      packages+=("${linux_tests[@]}" "${package[@]}")
      # The MCP server's test drives it with the SDK client from npm.
      command -v npm >/dev/null || packages+=(npm)
      command -v node >/dev/null || packages+=(nodejs)
      ;;
    fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
    windows)
      packages+=("${windows[@]}")
      command -v npm >/dev/null || packages+=(npm)
      with_windows=1
      ;;
    *) echo "install-deps.sh: unknown build '$t' (build, package, release, dev, fuzz or windows)" >&2; exit 64 ;;
  esac
done
if [ "${VESK_WITH_FUZZ:-0}" = 1 ]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

updated=0
if [ $with_windows = 1 ]; then
  # Debian's source packages, for utf8proc's sources in the Windows build.
  src_list=/etc/apt/sources.list.d/vesk-src.sources
  if [ ! -f "$src_list" ]; then
    printf '%s\n' "Types: deb-src" "URIs: http://deb.debian.org/debian" "Suites: bookworm" "Components: main" \
      "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" | $sudo tee "$src_list" >/dev/null
    $sudo apt-get update -qq
    updated=1
  fi
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
[ "$updated" = 1 ] || $sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
