#!/usr/bin/env bash
# Checks one side of the Debian packages built from debian/:
#   check-package.sh build|source|contents|control|elf|dbgsym|lintian|unit|service|install|autopkgtest|reproducible
# with VESK_BUILD_DIR, VESK_SOURCE_DIR and VESK_VERSION in the environment
# (CTest sets them). `build` runs scripts/package.sh in $VESK_BUILD_DIR/package
# (the source package, then the binary packages without their tests, which
# the build around this one runs), then builds the binary packages a second
# time in the same tree under another umask, time zone and locale, and the
# source package in a second copy, for `reproducible`; the others look at
# what it made. Exits 0 when the check holds, 1 with the reasons when it does
# not, 77 when a tool it needs is missing (the test is then skipped).
set -euo pipefail
aspect=${1:?usage: check-package.sh build|source|contents|control|elf|dbgsym|lintian|unit|service|install|autopkgtest|reproducible}
: "${VESK_BUILD_DIR:?}" "${VESK_SOURCE_DIR:?}" "${VESK_VERSION:?}"
out=$VESK_BUILD_DIR/package
arch=$(dpkg --print-architecture)
deb=$out/vesk_${VESK_VERSION}_$arch.deb
ddeb=$out/vesk-dbgsym_${VESK_VERSION}_$arch.deb
dsc=$out/vesk_${VESK_VERSION}.dsc
tree=$out/vesk-$VESK_VERSION

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
skip() { echo "skipped: $*"; exit 77; }
need() { command -v "$1" >/dev/null || skip "$1 is not installed ($2)"; }

# What to undo on exit, last first: the servers a check started, the
# private roots it unpacked.
cleanups=()
cleanup() {
  local status=$? i
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do eval "${cleanups[i]}" || true; done
  exit $status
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
  need dpkg-buildpackage "apt-get install dpkg-dev, or bash scripts/install-deps.sh"
  need dh "apt-get install debhelper, or bash scripts/install-deps.sh"
  local options="nocheck parallel=${VESK_PACKAGE_JOBS:-2}"
  VESK_SKIP_INSTALL_DEPS=1 DEB_BUILD_OPTIONS=$options bash "$VESK_SOURCE_DIR/scripts/package.sh" "$out" -Pnocheck
  local f
  for f in "$dsc" "$out/vesk_${VESK_VERSION}.tar.xz" "$deb" "$ddeb"; do
    [ -f "$f" ] || fail "the build made no $(basename "$f"): $(cd "$out" && ls)"
  done
  # Again, binary only, in the same tree (its compiled objects are reused, so
  # this shows what packing adds: file times, permissions, compressed texts),
  # later, under another umask, time zone and locale.
  mkdir "$out/first" "$out/second"
  mv "$deb" "$ddeb" "$out/first/"
  # Without a clean, dh keeps the debug package's tree of the first build,
  # whose DEBIAN folder dpkg-gencontrol would count in Installed-Size.
  rm -rf "$tree/debian/.debhelper/vesk/dbgsym-root"
  (
    cd "$tree"
    umask 0002
    export TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 DEB_BUILD_OPTIONS=$options
    dpkg-buildpackage -b -nc -us -uc -Pnocheck
  )
  mv "$deb" "$ddeb" "$out/second/"
  mv "$out/first/"* "$out/"
  # And the source package again, in $out/again, from the first one unpacked
  # (the files only, with times of now).
  mkdir "$out/again"
  (
    cd "$out/again"
    dpkg-source -x "$dsc" "vesk-$VESK_VERSION" >/dev/null
    find "vesk-$VESK_VERSION" -exec touch {} +
    SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "vesk-$VESK_VERSION/debian/changelog" -S Timestamp)
    export SOURCE_DATE_EPOCH
    dpkg-source -b "vesk-$VESK_VERSION"
  )
}

# Two builds of the same tree are the same bytes: the binary packages (the
# second build's are in $out/second) and the source package (in $out/again).
check_reproducible() {
  local f
  for f in "$deb" "$ddeb"; do
    cmp -s "$f" "$out/second/$(basename "$f")" || fail "$(basename "$f") differs between two builds"
  done
  for f in "$dsc" "$out/vesk_${VESK_VERSION}.tar.xz"; do
    cmp -s "$f" "$out/again/$(basename "$f")" || fail "$(basename "$f") differs between two builds"
  done
  if [ $failures != 0 ] && command -v diffoscope >/dev/null; then
    diffoscope "$deb" "$out/second/$(basename "$deb")" || true
  fi
  sha256sum "$deb" "$ddeb" "$dsc"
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
           ./usr/share/doc/vesk/changelog.gz ./usr/share/doc/vesk/events.md \
           ./usr/share/vesk/templates/claude-plugin/.claude-plugin/marketplace.json \
           ./usr/share/vesk/templates/claude-plugin/plugin/hooks/hooks.json \
           ./usr/share/vesk/templates/claude-plugin/plugin/.mcp.json; do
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
  lintian --fail-on error,warning,info,pedantic --pedantic --info --display-info "$deb" "$ddeb"
}

# The source package: a .dsc and its tarball that dpkg-source can unpack into
# the same tree it was built from (debian/ included, nothing of a build), and
# that lintian accepts as it accepts the binary package.
check_source() {
  local listing
  listing=$(tar -tJf "$out/vesk_${VESK_VERSION}.tar.xz")
  for f in vesk-$VESK_VERSION/debian/rules vesk-$VESK_VERSION/debian/control vesk-$VESK_VERSION/debian/tests/control \
           vesk-$VESK_VERSION/CMakeLists.txt; do
    grep -qx -- "$f" <<<"$listing" || fail "the source tarball has no $f"
  done
  if grep -q -e '/debian/build/' -e '^vesk-[^/]*/build/' -e '/\.git/' <<<"$listing"; then
    fail "the source tarball holds a build or git's files"
  fi
  unpacked=$(mktemp -d)
  cleanups+=('rm -rf "$unpacked"')
  (cd "$unpacked" && dpkg-source -x "$dsc" vesk >/dev/null) || fail "dpkg-source cannot unpack $dsc"
  need lintian "apt-get install lintian, or bash scripts/install-deps.sh"
  lintian --fail-on error,warning,info,pedantic --pedantic --info --display-info "$dsc"
}

# The debug information of both programs is in vesk-dbgsym, under the build
# ids that the stripped programs carry.
check_dbgsym() {
  unpack
  debug=$(mktemp -d)
  cleanups+=('rm -rf "$debug"')
  dpkg-deb -x "$ddeb" "$debug"
  local program id
  for program in "${programs[@]}"; do
    id=$(readelf -nW "$root/$program" | sed -n 's/.*Build ID: *\([0-9a-f]*\).*/\1/p')
    [ -n "$id" ] || { fail "$program has no build id"; continue; }
    [ -f "$debug/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] || fail "vesk-dbgsym has no debug file for $program ($id)"
    if readelf -SW "$root/$program" | grep -q '\.debug_info'; then fail "$program is not stripped"; fi
  done
}

# systemd takes the relay's unit where Debian puts user units, and it starts
# the vesk of the package.
unit_of() { echo "$root/usr/lib/systemd/user/vesk-relay.service"; }
check_unit() {
  unpack
  local unit line
  unit=$(unit_of)
  # A plain command (status shows it whole, the journal tags its lines with
  # the identifier), a readiness the relay reports itself, the settings from
  # $XDG_CONFIG_HOME, and the sandbox.
  for line in 'ExecStart=/usr/bin/vesk relay' 'Type=notify' 'SyslogIdentifier=vesk-relay' \
              'EnvironmentFile=-%E/vesk/relay.env' 'NoNewPrivileges=yes' 'SystemCallFilter=@system-service' \
              'SystemCallArchitectures=native' 'MemoryDenyWriteExecute=yes' 'LockPersonality=yes' \
              'RestrictRealtime=yes' 'RestrictSUIDSGID=yes' 'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK'; do
    grep -qxF -- "$line" "$unit" || fail "the unit has no line '$line'"
  done
  # A crash loop ends too: a start limit in [Unit], where systemd reads it.
  sed -n '/^\[Unit\]/,/^\[/p' "$unit" | grep -Eq '^StartLimitBurst=[1-9]' || fail "the unit has no start limit"
  need systemd-analyze "systemd is not installed"
  # verify loads the unit offline, in a user manager of its own (which needs
  # a runtime directory, no running systemd), checks that the programs it runs
  # exist and that man finds the page its Documentation names. Any line it
  # prints (an unknown key, a bad value) is a fault.
  # The unit is verified as it is but for its program's place, the unpacked one.
  mkdir -m 0700 "$root/run"
  sed "s|^ExecStart=/usr/bin/vesk |ExecStart=$root/usr/bin/vesk |" "$unit" >"$root/vesk-relay.service"
  local log status=0
  log=$(XDG_RUNTIME_DIR=$root/run MANPATH=$root/usr/share/man systemd-analyze --user verify "$root/vesk-relay.service" 2>&1) ||
    status=$?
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

# The unit's start command, run as systemd runs it: $XDG_CONFIG_HOME (%E)
# somewhere else than ~/.config, the settings file's lines in the
# environment, standard error the journal's stream (JOURNAL_STREAM), and a
# notification socket (NOTIFY_SOCKET), with the package's vesk. It names what
# is missing; each refusal (no Redis address, a password file that is
# missing or others can read, a wrong password at a private redis-server)
# ends with a status the unit does not restart, an error line at priority 3
# without colour; with no password file and no node name it serves a Redis
# on the loopback as the host's node, in the TROV_HOME the settings file
# names, says READY=1 once it has joined, and ends with 0 on SIGTERM.
check_service() {
  need redis-server "apt-get install redis-server, or bash scripts/install-deps.sh"
  need python3 "apt-get install python3"
  unpack
  local unit home=$root/home/you
  unit=$(unit_of)
  local config=$home/conf
  local settings
  settings=$(sed -n 's/^EnvironmentFile=-//p' "$unit")
  settings=${settings//%E/$config}
  [[ $settings == "$config/vesk/relay.env" ]] || { fail "the settings file is $settings, not in \$XDG_CONFIG_HOME/vesk"; return; }
  mkdir -p "$config/vesk"
  local command
  command=$(sed -n 's/^ExecStart=//p' "$unit")
  [[ $command == /usr/bin/vesk\ * ]] || { fail "ExecStart does not run /usr/bin/vesk: $command"; return; }
  command=$root$command
  # The notification socket: every datagram on a line of $home/notified.
  python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
open(sys.argv[2], "w").write("listening\n")
while True:
    with open(sys.argv[2], "a") as f:
        f.write(s.recv(4096).decode() + "\n")
' "$home/notify" "$home/notified" &
  cleanups+=("kill $! 2>/dev/null; wait $! 2>/dev/null")
  wait_for "$home/notified" listening || { fail "the notification socket did not open"; return; }
  start() {  # runs the start command, standard error in $home/err
    (
      echo $BASHPID >"$home/start.pid"  # the process that becomes the relay
      cd "$home"
      export HOME=$home XDG_CONFIG_HOME=$config TROV_HOME=$home/trov NOTIFY_SOCKET=$home/notify
      unset VESK_REDIS_URL VESK_NODE VESK_PASSWORD_FILE VESK_REDIS_PASSWORD NO_COLOR
      if [ -f "$settings" ]; then set -a; . "$settings"; set +a; fi
      exec >"$home/out" 2>"$home/err"
      JOURNAL_STREAM=$(stat -L -c '%d:%i' /proc/self/fd/2)
      export JOURNAL_STREAM
      # shellcheck disable=SC2086  # the command's words, as systemd splits them
      exec timeout 120 $command
    )
  }
  local refusals=()
  expect() {  # expect STATUS TEXT: the start ends with STATUS and says TEXT, as an error
    local status=0
    start || status=$?
    if [ "$status" != "$1" ] || ! grep -qF -- "$2" "$home/err"; then
      fail "expected status $1 and '$2', got status $status: $(cat "$home/err")"
    fi
    grep -q $'\e' "$home/err" && fail "colour codes in the journal: $(cat -v "$home/err")"
    local line
    while IFS= read -r line; do
      [[ $line == "<3>"* ]] || fail "a refusal's line is not an error (<3>): $line"
    done <"$home/err"
    refusals+=("$status")
  }
  expect 64 "$config/vesk/relay.env"  # no settings file: where to write them
  printf 'VESK_REDIS_URL=redis://127.0.0.1:6379\nVESK_PASSWORD_FILE=%s\n' "$config/vesk/redis-password" >"$settings"
  expect 64 "there is no file $config/vesk/redis-password"
  echo secret >"$config/vesk/redis-password"
  chmod 0644 "$config/vesk/redis-password"
  expect 64 "is open to other users (mode 0644)"

  chmod 0600 "$config/vesk/redis-password"
  start_redis "$root/redis-locked" "another secret"
  printf 'VESK_REDIS_URL=redis://127.0.0.1:%s\nVESK_NODE=laptop\nVESK_PASSWORD_FILE=%s\n' "$redis_port" \
    "$config/vesk/redis-password" >"$settings"
  expect 77 "RELAY_REFUSED:laptop"
  if grep -q READY "$home/notified"; then fail "a refused relay said it was ready"; fi

  local stop_when
  stop_when=$(sed -n 's/^RestartPreventExitStatus=//p' "$unit")
  local status
  for status in "${refusals[@]}"; do
    [[ " $stop_when " == *" $status "* ]] || fail "the unit restarts a relay that ended with $status (RestartPreventExitStatus=$stop_when)"
  done

  start_redis "$root/redis-open"
  printf 'VESK_REDIS_URL=redis://127.0.0.1:%s\nTROV_HOME=%s\n' "$redis_port" "$home/agents" >"$settings"
  start &
  local relay=$! node
  node=$(hostname)
  if wait_for "$home/err" "RELAY_READY:$node "; then
    [ -f "$home/agents/relay/node-id" ] || fail "the relay does not serve the TROV_HOME of its settings file"
    wait_for "$home/notified" "READY=1" 10 || fail "the relay did not tell systemd it is ready"
    grep -q "^<6>.* RELAY_READY:$node " "$home/err" || fail "RELAY_READY is not at priority 6: $(cat -v "$home/err")"
  else
    fail "the relay did not start without a password file: $(cat "$home/err")"
  fi
  kill -TERM "$(cat "$home/start.pid")"
  status=0
  wait $relay || status=$?
  [ $status = 0 ] || fail "the relay ended with $status after SIGTERM: $(cat "$home/err")"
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

# The autopkgtest: each test debian/tests/control names is there and
# executable, and runs as written against the unpacked package (VESK_ROOT),
# in a private temporary directory that it leaves empty.
check_autopkgtest() {
  unpack
  local tests name
  tests=$(sed -n 's/^Tests: *//p' "$VESK_SOURCE_DIR/debian/tests/control")
  [ -n "$tests" ] || fail "debian/tests/control names no test"
  for name in $tests; do
    local test=$VESK_SOURCE_DIR/debian/tests/$name
    [ -x "$test" ] || { fail "debian/tests/$name is not an executable file"; continue; }
    local tmp
    tmp=$(mktemp -d)
    cleanups+=("rm -rf '$tmp'")
    if ! VESK_ROOT=$root TMPDIR=$tmp AUTOPKGTEST_TMP=$tmp "$test"; then
      fail "debian/tests/$name failed"
    fi
    # alarm_check and the test clean up after themselves.
    local left
    left=$(ls -A "$tmp")
    [ -z "$left" ] || fail "debian/tests/$name left behind in the temporary directory: $left"
  done
}

"check_$aspect"
[ $failures = 0 ]
