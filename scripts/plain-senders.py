#!/usr/bin/env python3
"""Plain senders: threads that each connect to a listener's registered
address, write one frame (a 4-byte big-endian length, then "__REPLY_TO__:<s>\n"
and the body) and close at once, without waiting for a receipt, as the
one-way wire allows. Each body whose frame was written whole is printed on
standard output, one per line; a sender that could not connect or write
retries the same body (it never counts as written).

    plain-senders.py VESK ID SENDERS MESSAGES [--burst N]

--burst N: the senders start each group of N frames together (a barrier),
so connections pile up in the listener's backlog at once.
"""
import json, socket, struct, subprocess, sys, threading, time

vesk, target, senders, messages = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
burst = int(sys.argv[sys.argv.index("--burst") + 1]) if "--burst" in sys.argv else 0


cached = []


def lookup():
    while True:
        rows = json.loads(subprocess.run([vesk, "agents", "--json"], capture_output=True, text=True).stdout or "[]")
        for r in rows:
            if r.get("id") == target and r.get("address"):
                host, port = r["address"].rsplit(":", 1)
                return host, int(port)
        time.sleep(0.05)


def address(fresh=False):
    with lock:
        if fresh or not cached:
            cached[:] = [lookup()]
        return cached[0]


lock = threading.Lock()
barrier = threading.Barrier(senders) if burst else None


def send_one(sender, body):
    text = f"__REPLY_TO__:{sender}\n{body}".encode()
    for attempt in range(200):
        try:
            with socket.create_connection(address(fresh=attempt > 0), timeout=5) as s:
                s.sendall(struct.pack(">I", len(text)) + text)
            with lock:
                print(body, flush=True)
            return
        except OSError:
            time.sleep(0.05)


def run(n):
    for i in range(1, messages + 1):
        if barrier and (i - 1) % burst == 0:
            barrier.wait()
        send_one(f"p{n}", f"p{n}-{i}")


threads = [threading.Thread(target=run, args=(n,)) for n in range(1, senders + 1)]
for t in threads:
    t.start()
for t in threads:
    t.join()
