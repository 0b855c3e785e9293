#!/usr/bin/env bash
# Checks one side of the Debian package of a release build:
#   check-package.sh build|contents|control|lintian|unit|service|install
# with VESK_BUILD_DIR, VESK_VERSION and VESK_CPACK in the environment (CTest
# sets them). `build` makes the package with cpack in $VESK_BUILD_DIR/package;
# the others look at it. Exits 0 when the check holds, 1 with the reasons when
# it does not, 77 when a tool it needs is missing (the test is then skipped).
set -euo pipefail
aspect=${1:?usage: check-package.sh build|contents|control|lintian|unit|service|install}
: "${VESK_BUILD_DIR:?}" "${VESK_VERSION:?}"
out=$VESK_BUILD_DIR/package
deb=$out/vesk_${VESK_VERSION}_amd64.deb

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
skip() { echo "skipped: $*"; exit 77; }
need() { command -v "$1" >/dev/null || skip "$1 is not installed ($2)"; }

# A private root with the package unpacked, removed on exit.
unpack() {
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  dpkg-deb -x "$deb" "$root"
}

check_build() {
  rm -rf "$out"
  "${VESK_CPACK:-cpack}" -G DEB --config "$VESK_BUILD_DIR/CPackConfig.cmake" -B "$out"
  local made
  made=$(cd "$out" && ls -- *.deb)
  [ "$made" = "$(basename "$deb")" ] || fail "cpack made '$made', expected $(basename "$deb")"
}

# Every file a user needs is there, and nothing lies outside /usr: no
# configuration file in /etc that `apt-get remove` would leave behind, nothing
# in /home or /tmp, no path of the build machine; and no maintainer script.
check_contents() {
  local listing paths
  listing=$(dpkg-deb -c "$deb")
  paths=$(awk '{print $6}' <<<"$listing")
  echo "$listing"
  for f in ./usr/bin/vesk ./usr/bin/alarm_check ./usr/share/man/man1/vesk.1.gz ./usr/share/man/man1/alarm_check.1.gz \
           ./usr/share/bash-completion/completions/vesk ./usr/share/systemd/user/vesk-relay.service \
           ./usr/share/doc/vesk/copyright ./usr/share/doc/vesk/changelog.gz ./usr/share/doc/vesk/events.md; do
    grep -qx -- "$f" <<<"$paths" || fail "the package has no $f"
  done
  local outside
  outside=$(grep -v -e '^\./$' -e '^\./usr/' <<<"$paths" || true)
  [ -z "$outside" ] || fail "files outside /usr: $outside"
  if grep -q -e '/home/' -e '/tmp/' -e "$VESK_BUILD_DIR" <<<"$paths"; then fail "a path of the build machine"; fi
  local owners
  owners=$(awk '{print $2}' <<<"$listing" | sort -u)
  [ "$owners" = root/root ] || fail "owners other than root/root: $owners"
  # No maintainer script: installing and removing touch nothing but these files.
  local control
  control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -v -x -e './' -e './control' -e './md5sums' || true)
  [ -z "$control" ] || fail "control members beyond control and md5sums: $control"
}

# The control file names the package, its version and, for every shared
# library the programs load, the package that holds it.
check_control() {
  local control depends
  control=$(dpkg-deb -f "$deb")
  echo "$control"
  [ "$(dpkg-deb -f "$deb" Package)" = vesk ] || fail "Package is not vesk"
  [ "$(dpkg-deb -f "$deb" Version)" = "$VESK_VERSION" ] || fail "Version is not $VESK_VERSION"
  [ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "Architecture is not amd64"
  depends=$(dpkg-deb -f "$deb" Depends)
  unpack
  local program lib path owner needed=0
  for program in vesk alarm_check; do
    while read -r lib; do
      needed=1
      path=$(ldconfig -p | awk -v l="$lib" '$1 == l {print $NF; exit}')
      owner=$(dpkg -S "$path" 2>/dev/null | head -1 | cut -d: -f1)
      echo "$program needs $lib ($path, package ${owner:-unknown})"
      if [ -z "$owner" ] || ! grep -qw -- "$owner" <<<"$depends"; then
        fail "$program needs $lib, but Depends ('$depends') does not name its package ${owner:-?}"
      fi
    done < <(objdump -p "$root/usr/bin/$program" | awk '$1 == "NEEDED" {print $2}')
  done
  [ $needed = 1 ] || echo "the programs are linked statically: they load no shared library (Depends: '${depends}')"
}

# No lintian error; warnings and informational tags are shown.
check_lintian() {
  need lintian "apt-get install lintian, or bash scripts/install-deps.sh"
  lintian --fail-on error --info --display-info "$deb"
}

# systemd takes the relay's unit, and it starts the vesk of the package.
check_unit() {
  unpack
  local unit=$root/usr/share/systemd/user/vesk-relay.service
  grep -q 'exec "/usr/bin/vesk" relay ' "$unit" || fail "the unit does not run /usr/bin/vesk relay"
  grep -q '^EnvironmentFile=-%h/.config/vesk/relay.env$' "$unit" || fail "the unit does not read ~/.config/vesk/relay.env"
  need systemd-analyze "systemd is not installed"
  # verify loads the unit offline, in a user manager of its own (which needs
  # a runtime directory, no running systemd), checks that the programs it runs
  # exist and that man finds the page its Documentation names. Any line it
  # prints (an unknown key, a bad value) is a fault.
  mkdir -m 0700 "$root/run"
  local log status=0
  log=$(XDG_RUNTIME_DIR=$root/run MANPATH=$root/usr/share/man systemd-analyze --user verify "$unit" 2>&1) || status=$?
  [ $status = 0 ] && [ -z "$log" ] || fail "systemd-analyze verify (status $status): $log"
}

# The unit's start command, run as systemd would run it (continued lines
# joined, %h the home, $$ a dollar sign, the settings file's lines in the
# environment) with the package's vesk: it names what is missing and refuses a
# password file others can read, with the statuses that stop the restarts.
check_service() {
  unpack
  local unit=$root/usr/share/systemd/user/vesk-relay.service home=$root/home/you
  mkdir -p "$home/.config/vesk"
  local script
  script=$(sed -e ':a' -e '/\\$/{N;s/\\\n/ /;ba' -e '}' "$unit" | sed -n 's/^ExecStart=//p')
  script=${script//%h/$home}
  script=${script//\$\$/\$}
  script=${script//\/usr\/bin\/vesk/$root\/usr\/bin\/vesk}
  [[ $script == "/bin/sh -c '"*"'" ]] || { fail "ExecStart is not a /bin/sh -c '...' command: $script"; return; }
  script=${script#"/bin/sh -c '"}
  script=${script%"'"}
  start() {  # runs the start command with the settings file's lines in its environment
    (
      cd "$home"
      export HOME=$home TROV_HOME=$home/trov
      unset VESK_REDIS_URL VESK_NODE VESK_PASSWORD_FILE
      if [ -f .config/vesk/relay.env ]; then set -a; . .config/vesk/relay.env; set +a; fi
      exec timeout 20 /bin/sh -c "$script"
    )
  }
  expect() {  # expect STATUS TEXT: the start ends with STATUS and says TEXT
    local out status=0
    out=$(start 2>&1) || status=$?
    if [ "$status" != "$1" ] || [[ $out != *"$2"* ]]; then
      fail "expected status $1 and '$2', got status $status: $out"
    fi
  }
  expect 78 "no settings file $home/.config/vesk/relay.env"
  printf 'VESK_REDIS_URL=redis://192.0.2.1:6379\nVESK_NODE=laptop\n' >"$home/.config/vesk/relay.env"
  expect 78 "does not set VESK_PASSWORD_FILE"
  echo "VESK_PASSWORD_FILE=$home/.config/vesk/redis-password" >>"$home/.config/vesk/relay.env"
  expect 64 "there is no file $home/.config/vesk/redis-password"
  echo secret >"$home/.config/vesk/redis-password"
  chmod 0644 "$home/.config/vesk/redis-password"
  expect 64 "is open to other users (mode 0644)"
}

# The unpacked programs run: the version is the project's and help lists the commands.
check_install() {
  unpack
  export TROV_HOME=$root/home/trov
  local version help
  version=$("$root/usr/bin/vesk" --version)
  [ "$version" = "vesk $VESK_VERSION" ] || fail "vesk --version printed '$version'"
  help=$("$root/usr/bin/vesk" help)
  for command in poll send alarm relay; do
    grep -q "^  $command " <<<"$help" || fail "vesk help does not list $command"
  done
  "$root/usr/bin/alarm_check" --gtest_list_tests >/dev/null || fail "alarm_check does not run"
  zcat "$root/usr/share/man/man1/vesk.1.gz" | grep -q '^\.TH VESK' || fail "the man page is not vesk's"
}

"check_$aspect"
[ $failures = 0 ]
