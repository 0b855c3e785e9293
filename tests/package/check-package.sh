#!/usr/bin/env bash
# Checks one side of the Debian package of a release build:
#   check-package.sh build|contents|control|elf|lintian|unit|service|install
# with VESK_BUILD_DIR, VESK_SOURCE_DIR, VESK_VERSION and VESK_CPACK in the
# environment (CTest sets them). `build` makes the package with cpack in
# $VESK_BUILD_DIR/package; the others look at it. Exits 0 when the check holds, 1 with the reasons when
# it does not, 77 when a tool it needs is missing (the test is then skipped).
set -euo pipefail
aspect=${1:?usage: check-package.sh build|contents|control|elf|lintian|unit|service|install}
: "${VESK_BUILD_DIR:?}" "${VESK_SOURCE_DIR:?}" "${VESK_VERSION:?}"
out=$VESK_BUILD_DIR/package
deb=$out/vesk_${VESK_VERSION}_amd64.deb

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
skip() { echo "skipped: $*"; exit 77; }
need() { command -v "$1" >/dev/null || skip "$1 is not installed ($2)"; }

# What to undo on exit, last first: the servers a check started, the
# private roots it unpacked.
cleanups=()
cleanup() {
  local i
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do eval "${cleanups[i]}"; done
}
trap cleanup EXIT
# A private root with the package unpacked.
unpack() {
  root=$(mktemp -d)
  cleanups+=('rm -rf "$root"')
  dpkg-deb -x "$deb" "$root"
}
programs=(usr/bin/vesk usr/libexec/vesk/alarm_check)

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
  for f in ./usr/bin/vesk ./usr/libexec/vesk/alarm_check ./usr/share/man/man1/vesk.1.gz \
           ./usr/share/bash-completion/completions/vesk \
           ./usr/lib/systemd/user/vesk-relay.service ./usr/share/doc/vesk/copyright \
           ./usr/share/doc/vesk/changelog.gz ./usr/share/doc/vesk/events.md; do
    grep -qx -- "$f" <<<"$paths" || fail "the package has no $f"
  done
  # alarm_check checks an installation; it is no command for the PATH. And
  # lintian is not told to look away from anything.
  if grep -qx -e ./usr/bin/alarm_check <<<"$paths"; then fail "alarm_check is on the PATH"; fi
  if grep -q -e '^\./usr/share/lintian/' <<<"$paths"; then fail "the package ships a lintian override"; fi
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

# The control file names the package, its version, what it recommends and
# suggests and, for every shared library the programs load, the package that
# holds it: glibc, SQLite and hiredis at least.
check_control() {
  local control depends
  control=$(dpkg-deb -f "$deb")
  echo "$control"
  [ "$(dpkg-deb -f "$deb" Package)" = vesk ] || fail "Package is not vesk"
  [ "$(dpkg-deb -f "$deb" Version)" = "$VESK_VERSION" ] || fail "Version is not $VESK_VERSION"
  [ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "Architecture is not amd64"
  [ "$(dpkg-deb -f "$deb" Recommends)" = bash-completion ] || fail "Recommends is not bash-completion"
  [ "$(dpkg-deb -f "$deb" Suggests)" = redis-server ] || fail "Suggests is not redis-server"
  depends=$(dpkg-deb -f "$deb" Depends)
  names() { [[ ", $depends, " == *", $1 "* || ", $depends, " == *", $1, "* ]]; }  # Depends names package $1
  local package
  for package in libc6 libsqlite3-0 libhiredis0.14; do
    names "$package" || fail "Depends ('$depends') does not name $package"
  done
  unpack
  local program lib path owner
  for program in "${programs[@]}"; do
    while read -r lib; do
      path=$(ldconfig -p | awk -v l="$lib" '$1 == l && !found {print $NF; found = 1}')
      owner=$(owner_of "$path")
      echo "$program needs $lib ($path, package ${owner:-unknown})"
      if [ -z "$owner" ] || ! names "$owner"; then
        fail "$program needs $lib, but Depends ('$depends') does not name its package ${owner:-?}"
      fi
    done < <(objdump -p "$root/$program" | awk '$1 == "NEEDED" {print $2}')
  done
}

# The package that holds file $1, which dpkg may know under /lib or /usr/lib
# (merged /usr) and under the name of a link or of the file it points to.
owner_of() {
  local name
  for name in "$1" "${1#/usr}" "/usr$1" "$(realpath -- "$1")" "$(realpath -- "$1" | sed 's|^/usr||')"; do
    dpkg -S "$name" 2>/dev/null | awk -F: 'NR == 1 {print $1}' | grep . && return
  done
  return 0
}

# The programs are the kind Debian ships: dynamically linked through the
# system's loader against Debian's libraries (no copy of glibc inside),
# position-independent, hardened as dpkg-buildflags asks, and free of the
# build machine's paths.
check_elf() {
  unpack
  local program headers dynamic symbols lib
  for program in "${programs[@]}"; do
    headers=$(readelf -lW "$root/$program")
    dynamic=$(readelf -dW "$root/$program")
    symbols=$(readelf --dyn-syms -W "$root/$program" | awk 'NF >= 8 {print $8}')
    grep -q 'Requesting program interpreter: /lib64/ld-linux-x86-64.so.2' <<<"$headers" ||
      fail "$program has no ELF interpreter (linked statically?)"
    local wanted=(libc.so.6 libstdc++.so.6 libsqlite3.so.0 libfmt.so.9)
    [ "$program" = usr/bin/vesk ] && wanted+=(libhiredis.so.0.14 libutf8proc.so.2)
    for lib in "${wanted[@]}"; do
      grep -q "(NEEDED).*\[$lib\]" <<<"$dynamic" || fail "$program does not load $lib"
    done
    grep -q '^ *GNU_RELRO' <<<"$headers" || fail "$program has no RELRO segment"
    grep -Eq '\((FLAGS|FLAGS_1)\).*\b(BIND_NOW|NOW)\b' <<<"$dynamic" || fail "$program is not bound at start (BIND_NOW)"
    grep -Eq '\(FLAGS_1\).*\bPIE\b' <<<"$dynamic" || fail "$program is not position-independent"
    grep -q '^__stack_chk_fail' <<<"$symbols" || fail "$program has no stack protector (__stack_chk_fail)"
    grep -Eq '^__[a-z]+_chk' <<<"$symbols" || fail "$program calls no fortified function (__*_chk)"
    echo "$program: fortified calls: $(grep -E '^__[a-z]+_chk' <<<"$symbols" | sed 's/@.*//' | sort -u | tr '\n' ' ')"
    if grep -qF -- "$VESK_SOURCE_DIR" "$root/$program"; then fail "$program holds the build path $VESK_SOURCE_DIR"; fi
  done
}

# lintian finds nothing, with its pedantic checks too: no error, no warning,
# not even an informational tag (and the package overrides none).
check_lintian() {
  need lintian "apt-get install lintian, or bash scripts/install-deps.sh"
  lintian --fail-on error,warning,info,pedantic --pedantic --info --display-info "$deb"
}

# systemd takes the relay's unit where Debian puts user units, and it starts
# the vesk of the package.
unit_of() { echo "$root/usr/lib/systemd/user/vesk-relay.service"; }
check_unit() {
  unpack
  local unit
  unit=$(unit_of)
  grep -q 'exec "/usr/bin/vesk" relay ' "$unit" || fail "the unit does not run /usr/bin/vesk relay"
  grep -q '^EnvironmentFile=-%h/.config/vesk/relay.env$' "$unit" || fail "the unit does not read ~/.config/vesk/relay.env"
  # A crash loop ends too: a start limit in [Unit], where systemd reads it.
  sed -n '/^\[Unit\]/,/^\[/p' "$unit" | grep -Eq '^StartLimitBurst=[1-9]' || fail "the unit has no start limit"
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

# Waits up to a minute (or $3 seconds) until file $1 holds text $2.
wait_for() {
  local deadline=$((SECONDS + ${3:-60}))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# Starts a private redis-server on a free loopback port in directory $1, with
# password $2 if given, and sets redis_port; it is stopped on exit.
start_redis() {
  local dir=$1 password=${2:-}
  mkdir -p "$dir"
  redis_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  {
    printf 'port %s\nbind 127.0.0.1\nsave ""\nappendonly no\ndir %s\nlogfile %s\n' "$redis_port" "$dir" "$dir/log"
    [ -z "$password" ] || printf 'requirepass "%s"\n' "$password"
  } | redis-server - >"$dir/stdout" 2>&1 &
  cleanups+=("kill $! 2>/dev/null; wait $! 2>/dev/null")
  wait_for "$dir/log" "Ready to accept connections" || fail "redis-server did not start: $(cat "$dir/log")"
}

# The unit's start command, run as systemd would run it (continued lines
# joined, %h the home, $$ a dollar sign, the settings file's lines in the
# environment) with the package's vesk. It names what is missing; each
# refusal (a missing setting, a password file others can read, a wrong
# password at a private redis-server) ends with a status the unit does not
# restart; with no password file it serves a Redis on the loopback, in the
# TROV_HOME the settings file names, until SIGTERM.
check_service() {
  need redis-server "apt-get install redis-server, or bash scripts/install-deps.sh"
  need python3 "apt-get install python3"
  unpack
  local unit home=$root/home/you
  unit=$(unit_of)
  local settings=$home/.config/vesk/relay.env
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
      echo $BASHPID >"$home/start.pid"  # the process that becomes the relay
      cd "$home"
      export HOME=$home TROV_HOME=$home/trov
      unset VESK_REDIS_URL VESK_NODE VESK_PASSWORD_FILE VESK_REDIS_PASSWORD
      if [ -f "$settings" ]; then set -a; . "$settings"; set +a; fi
      exec timeout 120 /bin/sh -c "$script"
    )
  }
  local refusals=()
  expect() {  # expect STATUS TEXT: the start ends with STATUS and says TEXT
    local out status=0
    out=$(start 2>&1) || status=$?
    if [ "$status" != "$1" ] || [[ $out != *"$2"* ]]; then
      fail "expected status $1 and '$2', got status $status: $out"
    fi
    refusals+=("$status")
  }
  expect 78 "no settings file $settings"
  printf 'VESK_REDIS_URL=redis://192.0.2.1:6379\n' >"$settings"
  expect 78 "does not set VESK_NODE"
  printf 'VESK_NODE=laptop\nVESK_PASSWORD_FILE=%s\n' "$home/.config/vesk/redis-password" >>"$settings"
  expect 64 "there is no file $home/.config/vesk/redis-password"
  echo secret >"$home/.config/vesk/redis-password"
  chmod 0644 "$home/.config/vesk/redis-password"
  expect 64 "is open to other users (mode 0644)"

  chmod 0600 "$home/.config/vesk/redis-password"
  start_redis "$root/redis-locked" "another secret"
  printf 'VESK_REDIS_URL=redis://127.0.0.1:%s\nVESK_NODE=laptop\nVESK_PASSWORD_FILE=%s\n' "$redis_port" \
    "$home/.config/vesk/redis-password" >"$settings"
  expect 77 "RELAY_REFUSED:laptop"

  local stop_when
  stop_when=$(sed -n 's/^RestartPreventExitStatus=//p' "$unit")
  local status
  for status in "${refusals[@]}"; do
    [[ " $stop_when " == *" $status "* ]] || fail "the unit restarts a relay that ended with $status (RestartPreventExitStatus=$stop_when)"
  done

  start_redis "$root/redis-open"
  printf 'VESK_REDIS_URL=redis://127.0.0.1:%s\nVESK_NODE=laptop\nTROV_HOME=%s\n' "$redis_port" "$home/agents" >"$settings"
  start >"$home/relay.out" 2>"$home/relay.err" &
  local relay=$!
  if wait_for "$home/relay.err" "RELAY_READY:laptop"; then
    [ -f "$home/agents/relay/node-id" ] || fail "the relay does not serve the TROV_HOME of its settings file"
  else
    fail "the relay did not start without a password file: $(cat "$home/relay.err")"
  fi
  kill -TERM "$(cat "$home/start.pid")"
  status=0
  wait $relay || status=$?
  [ $status = 0 ] || fail "the relay ended with $status after SIGTERM: $(cat "$home/relay.err")"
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
  "$root/usr/libexec/vesk/alarm_check" --gtest_list_tests >/dev/null || fail "alarm_check does not run"
  zcat "$root/usr/share/man/man1/vesk.1.gz" | grep -q '^\.TH VESK' || fail "the man page is not vesk's"
}

"check_$aspect"
[ $failures = 0 ]
