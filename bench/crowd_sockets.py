#!/usr/bin/env python3
"""Holds N unrelated open loopback TCP sockets (N/2 connections) until
stopped, to crowd the machine's socket table: run a suite or a bench row
beside it. Usage: crowd_sockets.py [N]   (default 1000)"""
import signal
import socket
import sys

n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(1024)
held = []
for _ in range(n // 2):
    c = socket.create_connection(server.getsockname())
    s, _ = server.accept()
    held += [c, s]
print(f"holding {len(held)} sockets", flush=True)
signal.sigwait({signal.SIGINT, signal.SIGTERM})
