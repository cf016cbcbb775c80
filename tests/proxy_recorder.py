#!/usr/bin/python3
"""A hostile proxy for tests: records whatever reaches it and forwards nothing.

  /usr/bin/python3 tests/proxy_recorder.py --record FILE [--port 0]

It binds 127.0.0.1 (a free port by default), prints "PORT <n>" as its first
line on standard output (flushed) and accepts any number of connections. Of
each connection it reads what the client sends for up to 2 s (or up to 64 KiB),
appends one JSON line {"peer", "bytes"} to FILE ("bytes" as text, undecodable
bytes escaped) and only then closes the connection without an answer, so a
client that went through it has been recorded before its request fails. It
speaks no proxy protocol (HTTP CONNECT, SOCKS): nothing it receives goes on.

It ends at end of standard input (a killed parent never leaves it behind) or
on SIGTERM/SIGINT.
"""

import argparse
import json
import os
import signal
import socket
import sys
import threading
import time

from peer_lifetime import announce_port, stop_at_end_of_input


def serve_one(conn, addr, record, lock):
    data = b""
    conn.settimeout(0.2)
    end = time.monotonic() + 2.0
    try:
        while time.monotonic() < end and len(data) < 65536:
            try:
                chunk = conn.recv(4096)
            except socket.timeout:
                if data:
                    break
                continue
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    with lock, open(record, "a", encoding="utf-8") as f:
        f.write(json.dumps({"peer": "%s:%d" % addr,
                            "bytes": data.decode("utf-8", errors="backslashreplace")}) + "\n")
        f.flush()
    try:
        conn.close()
    except OSError:
        pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--record", required=True)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()

    open(args.record, "a").close()
    lock = threading.Lock()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    announce_port(listener.getsockname()[1])

    def stop(*_):
        os._exit(0)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    stop_at_end_of_input(stop)

    while True:
        conn, addr = listener.accept()
        threading.Thread(target=serve_one, args=(conn, addr, args.record, lock), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
