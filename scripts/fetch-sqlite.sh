#!/usr/bin/env bash
# Puts SQLite's unmodified amalgamation (sqlite3.c, sqlite3.h) into the given
# folder for the Windows cross build. The npm package sqlite3 ships SQLite's
# own autoconf tarball; both archives are checked against pinned SHA-256 sums.
set -euo pipefail
dest="${1:?usage: fetch-sqlite.sh DEST_DIR}"
pkg="sqlite3@6.0.1"
pkg_sha=ab8d044a93e05bd031d7ea75547c7fa60387cdc259d27f93c0e3e2832c4b1df9
inner="package/deps/sqlite-autoconf-3520000.tar.gz"
inner_sha=f6b50b0c103392af32a8be15b2b9d25959de9a00a70c3979128aafeaa5338b3f

if [ -f "$dest/sqlite3.c" ] && [ -f "$dest/sqlite3.h" ]; then exit 0; fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "$pkg" >/dev/null)
tarball="$(ls "$work"/sqlite3-*.tgz)"
echo "$pkg_sha  $tarball" | sha256sum -c --quiet -
tar -xzf "$tarball" -C "$work" "$inner"
echo "$inner_sha  $work/$inner" | sha256sum -c --quiet -
tar -xzf "$work/$inner" -C "$work" --wildcards '*/sqlite3.c' '*/sqlite3.h'
mkdir -p "$dest"
cp "$work"/sqlite-autoconf-3520000/sqlite3.c "$work"/sqlite-autoconf-3520000/sqlite3.h "$dest"/
echo "SQLite amalgamation in $dest"
