#!/usr/bin/env bash
# Puts utf8proc's sources (utf8proc.c, utf8proc_data.c, utf8proc.h) into the
# given folder for the Windows cross build. They come from Debian's source
# package (apt-get source, whose index is signed by the archive key); the
# upstream tarball is checked against the .dsc and a pinned SHA-256 sum.
# Needs a deb-src entry for bookworm main (scripts/install-deps.sh adds one).
set -euo pipefail
dest="${1:?usage: fetch-utf8proc.sh DEST_DIR}"
version=2.8.0
debian_version=2.8.0-1
orig="utf8proc_${version}.orig.tar.gz"
orig_sha=a0a60a79fe6f6d54e7d411facbfcc867a6e198608f2cd992490e46f04b1bcecc

if [ -f "$dest/utf8proc.c" ] && [ -f "$dest/utf8proc_data.c" ] && [ -f "$dest/utf8proc.h" ]; then exit 0; fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
fetch() { (cd "$work" && apt-get source --download-only -qq "utf8proc=$debian_version" >/dev/null 2>&1); }
# A fresh deb-src entry has no index until apt-get update has run.
fetch || { $sudo apt-get update -qq && fetch; }
dsc_sha="$(awk -v f="$orig" '/^Checksums-Sha256:/ {s = 1; next} /^[^ ]/ {s = 0} s && $3 == f {print $1}' \
  "$work/utf8proc_${debian_version}.dsc")"
if [ "$dsc_sha" != "$orig_sha" ]; then
  echo "utf8proc: the .dsc names sha256 '$dsc_sha', expected $orig_sha" >&2
  exit 1
fi
echo "$orig_sha  $work/$orig" | sha256sum -c --quiet -
tar -xzf "$work/$orig" -C "$work" \
  "utf8proc-$version/utf8proc.c" "utf8proc-$version/utf8proc_data.c" "utf8proc-$version/utf8proc.h" \
  "utf8proc-$version/LICENSE.md"
mkdir -p "$dest"
cp "$work/utf8proc-$version"/{utf8proc.c,utf8proc_data.c,utf8proc.h,LICENSE.md} "$dest"/
echo "utf8proc $version sources in $dest"
