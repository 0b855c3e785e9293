#!/usr/bin/env bash
# Crash harness: concurrent `vesk send` processes against one listener that is
# killed (SIGKILL) or stopped (`vesk stop`) every few seconds and restarted,
# while the host's idle marker is toggled at random. Afterwards it counts the
# messages the senders saw acknowledged, the EVENT lines the listener wrote,
# and the lost, duplicated and out-of-order ones, and checks the spool with
# PRAGMA integrity_check after every stop.
#
#   scripts/crash-harness.sh [--senders N] [--messages M] [--kill-min S]
#                            [--kill-max S] [--stop] [--plain] [--vesk PATH]
#
# --plain: the senders are plain peers (scripts/plain-senders.py) that write
# one frame each and close at once, in bursts, without waiting for a receipt;
# instead of being killed the listener is paused (SIGSTOP) for half a second
# every few seconds, so connections pile up in its backlog. A frame counts as
# acknowledged once it was written whole, and "lost" means written whole and
# never on standard output; nothing may repeat.
#
# Exits 1 when an acknowledged message was lost, a message came out of order,
# an integrity check failed, or a message was written twice more often than a
# crash explains: never with orderly stops, at most once per kill -9 (the one
# record being written when the kill came). Needs bash, sqlite3 and python3.
set -euo pipefail

senders=8 messages=1000 kill_min=2 kill_max=5 mode=kill
here=$(cd "$(dirname "$0")" && pwd)
vesk=${VESK:-$(dirname "$0")/../build/release/vesk}
while [ $# -gt 0 ]; do
  case $1 in
    --senders) senders=$2; shift 2 ;;
    --messages) messages=$2; shift 2 ;;
    --kill-min) kill_min=$2; shift 2 ;;
    --kill-max) kill_max=$2; shift 2 ;;
    --stop) mode=stop; shift ;;
    --plain) mode=plain; shift ;;
    --vesk) vesk=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 64 ;;
  esac
done
vesk=$(realpath "$vesk")

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
export TROV_HOME=$work/trov
unset VESK_HANDOFF_CHILD VESK_UNDER_WRAPPER TROV_TRACE
cd "$work"
id=H
perch=$TROV_HOME/veskery/$id

instance=0
listener=
start_listener() {
  instance=$((instance + 1))
  "$vesk" poll "$id" msg --interval-ms 100 >"out.$instance" 2>>err &
  listener=$!
}

random_between() {  # milliseconds between $1 and $2 seconds
  echo $(( $1 * 1000 + RANDOM % (($2 - $1) * 1000 + 1) ))
}

integrity_failures=0
check_integrity() {
  [ -f "$perch/spool.db" ] || return 0
  local r
  # Senders may hold the spool (or recover its WAL after the kill): wait for it.
  r=$(sqlite3 -cmd '.timeout 10000' "$perch/spool.db" 'PRAGMA integrity_check' 2>&1 || true)
  if [ "$r" != ok ]; then
    echo "integrity_check after stop $stops: $r" >&2
    integrity_failures=$((integrity_failures + 1))
  fi
}

start_listener
for _ in $(seq 100); do [ -f "$perch/.idle-ready" ] && break; sleep 0.05; done

started=$(date +%s.%N)
if [ $mode = plain ]; then
  python3 "$here/plain-senders.py" "$vesk" "$id" "$senders" "$messages" --burst 25 \
    >acks.plain 2>send-errors.plain &
  sender_pids+=($!)
else
for s in $(seq "$senders"); do
  (
    for i in $(seq "$messages"); do
      if "$vesk" send "$id" --from "s$s" "s$s-$i" >/dev/null 2>>"send-errors.$s"; then
        echo "s$s-$i" >>"acks.$s"
      fi
    done
  ) &
  sender_pids+=($!)
done
fi

(
  while true; do
    sleep "0.$((RANDOM % 9 + 1))"
    if ((RANDOM % 2)); then touch "$perch/.idle-ready"; else rm -f "$perch/.idle-ready"; fi
  done
) &
toggler=$!

stops=0
senders_running() {
  for p in "${sender_pids[@]}"; do kill -0 "$p" 2>/dev/null && return 0; done
  return 1
}
while senders_running; do
  pause=$(random_between "$kill_min" "$kill_max")
  waited=0
  while [ $waited -lt "$pause" ] && senders_running; do sleep 0.1; waited=$((waited + 100)); done
  senders_running || break
  if [ $mode = plain ]; then
    kill -STOP "$listener" 2>/dev/null || true
    sleep 0.5
    kill -CONT "$listener" 2>/dev/null || true
    stops=$((stops + 1))
    continue
  elif [ $mode = kill ]; then
    kill -KILL "$listener" 2>/dev/null || true
  else
    "$vesk" stop "$id" >/dev/null
  fi
  wait "$listener" 2>/dev/null || true
  stops=$((stops + 1))
  check_integrity
  start_listener
done
wait "${sender_pids[@]}" 2>/dev/null || true
sent=$(date +%s.%N)

kill "$toggler" 2>/dev/null || true
wait "$toggler" 2>/dev/null || true
touch "$perch/.idle-ready"
for _ in $(seq 600); do
  [ "$("$vesk" spool "$id" --count 2>/dev/null || echo 1)" = 0 ] && break
  sleep 0.1
done
if [ $mode = plain ]; then
  # Plain senders get no receipt: frames written whole may still wait in the
  # listener's backlog, unread, after the spool is empty. Wait (up to 2 min)
  # until every one is on standard output before the orderly stop.
  written=$(wc -l <acks.plain)
  for _ in $(seq 1200); do
    [ "$(cat out.* | grep -c '<EVENT type="msg"' || true)" -ge "$written" ] && break
    sleep 0.1
  done
fi
sleep 0.5
"$vesk" stop "$id" >/dev/null
wait "$listener" 2>/dev/null || true
check_integrity

cat acks.* 2>/dev/null >acks || true
cat $(ls out.* | sort -t. -k2 -n) >delivered
python3 - "$senders" "$messages" "$stops" "$mode" "$integrity_failures" "$started" "$sent" <<'EOF'
import re, sys
senders, messages, stops, mode, integrity, started, sent = sys.argv[1:]
acked = set(open("acks").read().split())
seen, order = {}, []
for m in re.finditer(r'<EVENT type="msg" from="[^"]*">([^<]*)</EVENT>', open("delivered").read()):
    body = m.group(1)
    seen[body] = seen.get(body, 0) + 1
    if seen[body] == 1:
        order.append(body)
lost = sorted(acked - seen.keys())
dups = sum(n - 1 for n in seen.values())
last, out_of_order = {}, 0
for body in order:
    s, i = body.rsplit("-", 1)
    if int(i) < last.get(s, 0):
        out_of_order += 1
    last[s] = int(i)
total = int(senders) * int(messages)
print(f"senders x messages : {senders} x {messages} = {total}")
print(f"{ {'kill': 'kills', 'stop': 'orderly stops', 'plain': 'pauses'}[mode]:<19}: {stops}")
print(f"send time          : {float(sent) - float(started):.1f} s")
print(f"acknowledged       : {len(acked)}")
print(f"not acknowledged   : {total - len(acked)}")
print(f"delivered (unique) : {len(seen)}")
print(f"lost               : {len(lost)}" + (f"  e.g. {lost[:5]}" if lost else ""))
allowed = int(stops) if mode == "kill" else 0
print(f"duplicated         : {dups} (at most {allowed})")
print(f"out of order       : {out_of_order}")
print(f"integrity failures : {integrity}")
sys.exit(1 if lost or out_of_order or int(integrity) or dups > allowed else 0)
EOF
