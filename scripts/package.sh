#!/usr/bin/env bash
# Builds the Debian source and binary packages from debian/ with
# dpkg-buildpackage, in a copy of the tree's files under build/package:
#   build/package/vesk_<version>.dsc, vesk_<version>.tar.xz   the source package
#   build/package/vesk_<version>_<arch>.deb                   the package
#   build/package/vesk-dbgsym_<version>_<arch>.deb     its debug information
# Install it with `sudo apt-get install ./build/package/vesk_*.deb`.
#   scripts/package.sh [OUT] [dpkg-buildpackage options...]
# OUT is the folder to build in (default build/package; emptied first). The
# tests run unless DEB_BUILD_OPTIONS has nocheck; DEB_BUILD_OPTIONS's noopt,
# nostrip and parallel=N are honoured too. SOURCE_DATE_EPOCH is the date of
# the latest debian/changelog entry, so the same tree gives the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/package}
shift || true
[ "${VESK_SKIP_INSTALL_DEPS:-0}" = 1 ] || bash scripts/install-deps.sh package
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l debian/changelog -S Timestamp)
export SOURCE_DATE_EPOCH

# The files git keeps (and new ones it does not ignore), as they are now.
rm -rf "$out"
tree=$out/vesk-$version
mkdir -p "$tree"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf - | tar -xf - -C "$tree"

(cd "$tree" && dpkg-buildpackage -us -uc "$@")
ls "$out"/*.dsc "$out"/*.deb 2>/dev/null || true
