#!/usr/bin/python3
"""A local configuration server for tests and for trying the library.

Usage:
  /usr/bin/python3 tests/config_server.py --document DOC.json
        [--host 127.0.0.1] [--port 4321] [--record REQUESTS.jsonl]
        [--control CONTROL.json] [--fail MODE] [--delay SECONDS]
        [--ready READY_FILE]

  GET  /                  answers the whole document (application/json); any
                          other path answers 404 (a client asking elsewhere
                          is wrong, and must fail).
  PUT  /<path>[?query]    stores the request's JSON body at <path> in the
                          document (members separated by "/", missing objects
                          created, a trailing "/" ignored), writes the document
                          back to DOC.json and answers {"ok": true}.

  --record   every request is appended as one JSON line:
             {"method", "path" (without query), "query", "content_type", "body"}
             where "body" is the raw request body as text.
  --ready    written (holding the port number) once the socket listens; with
             --port 0 this tells the caller which free port was taken.
  --fail MODE, or {"fail": MODE, "delay": SECONDS} in the control file, which
             is re-read on every request (the file wins over the options):
      none          normal operation
      down          exit at once without listening ("not listening")
      status500     every request answers 500 with a JSON body
      notjson       GET answers 200 with a body that is not JSON
      array         GET answers the JSON array [1, 2, 3]
      empty         GET answers {}
      slow          wait SECONDS (default 10) before answering
      trickle       send headers, then one body byte per 0.2 s for SECONDS
      huge          GET answers a valid JSON string of 16 MiB + 1 bytes
      huge50        GET answers a valid JSON object of 50 MiB
      badutf8       GET answers the document with invalid UTF-8 bytes in
                    one of its strings (Content-Type says UTF-8)
      deepnest      GET answers a JSON object nested 10 000 levels deep
      hang          accept the request and never answer (until stopped)
      raw           GET answers the bytes of DOC.json as they are (json.load
                    would drop repeated keys and the like)
      putfail       PUT answers 500 and leaves the document unchanged

Stop it with SIGTERM or SIGINT. It binds to 127.0.0.1 only by default.
"""

import argparse
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

MODES = {"none", "down", "status500", "notjson", "array", "empty", "slow",
         "trickle", "huge", "putfail", "huge50", "badutf8", "deepnest", "hang", "raw"}


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()

    def control(self):
        mode, delay = self.args.fail, self.args.delay
        if self.args.control and os.path.exists(self.args.control):
            try:
                with open(self.args.control, encoding="utf-8") as f:
                    c = json.load(f)
                mode = c.get("fail", mode)
                delay = float(c.get("delay", delay))
            except (OSError, ValueError):
                pass
        return mode, delay

    def load(self):
        with open(self.args.document, encoding="utf-8") as f:
            return json.load(f)

    def store(self, document):
        tmp = self.args.document + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(document, f, indent=2)
        os.replace(tmp, self.args.document)

    def record(self, entry):
        if not self.args.record:
            return
        with self.lock, open(self.args.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")
            f.flush()


def set_at(document, path, value):
    parts = [p for p in path.split("/") if p != ""]
    if not parts:
        return value
    node = document
    for p in parts[:-1]:
        if not isinstance(node.get(p), dict):
            node[p] = {}
        node = node[p]
    node[parts[-1]] = value
    return document


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None  # set by main

    def log_message(self, fmt, *args):  # quiet; requests go to --record
        pass

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _record(self, body):
        parts = urlsplit(self.path)
        self.state.record({
            "method": self.command,
            "path": parts.path,
            "query": parts.query,
            "content_type": self.headers.get("Content-Type"),
            "body": body.decode("utf-8", errors="replace"),
        })

    def _send(self, status, payload, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def _trickle(self, seconds):
        payload = b'"' + b"x" * 1000 + b'"'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        end = time.monotonic() + seconds
        for i in range(len(payload)):
            self.wfile.write(payload[i:i + 1])
            self.wfile.flush()
            if time.monotonic() > end:
                break
            time.sleep(0.2)

    def _common(self, mode, delay):
        """Handles the modes shared by GET and PUT; True when answered."""
        if mode == "slow":
            time.sleep(delay)
        if mode == "trickle":
            self._trickle(delay)
            return True
        if mode == "status500":
            self._send(500, b'{"error": "told to fail"}')
            return True
        return False

    def do_GET(self):
        self._record(b"")
        if urlsplit(self.path).path != "/":
            self._send(404, b'{"error": "no such path"}')
            return
        mode, delay = self.state.control()
        if self._common(mode, delay):
            return
        if mode == "notjson":
            self._send(200, b"<html>not json</html>", "text/html")
        elif mode == "array":
            self._send(200, b"[1, 2, 3]")
        elif mode == "empty":
            self._send(200, b"{}")
        elif mode == "huge":
            self._send(200, b'"' + b"x" * (16 * 1024 * 1024 - 1) + b'"')
        elif mode == "huge50":
            filler = b"x" * (50 * 1024 * 1024 - 10)
            self._send(200, b'{"a": "' + filler + b'"}')
        elif mode == "badutf8":
            with self.state.lock:
                payload = json.dumps(self.state.load()).encode("utf-8")
            sep = b", " if len(payload) > 2 else b""
            self._send(200, payload[:-1] + sep + b'"bad": "\xff\xfe\xc3\x28\xed\xa0\x80"}')
        elif mode == "deepnest":
            self._send(200, b'{"a": ' * 10000 + b'1' + b'}' * 10000)
        elif mode == "hang":
            while True:
                time.sleep(1)
        elif mode == "raw":
            with self.state.lock, open(self.state.args.document, "rb") as f:
                payload = f.read()
            self._send(200, payload)
        else:
            with self.state.lock:
                payload = json.dumps(self.state.load()).encode("utf-8")
            self._send(200, payload)

    def do_PUT(self):
        body = self._body()
        self._record(body)
        mode, delay = self.state.control()
        if self._common(mode, delay):
            return
        if mode == "putfail":
            self._send(500, b'{"error": "put refused"}')
            return
        try:
            value = json.loads(body.decode("utf-8"))
        except ValueError:
            self._send(400, b'{"error": "body is not JSON"}')
            return
        with self.state.lock:
            document = set_at(self.state.load(), urlsplit(self.path).path, value)
            self.state.store(document)
        self._send(200, b'{"ok": true}')


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--document", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=4321)
    ap.add_argument("--record")
    ap.add_argument("--control")
    ap.add_argument("--fail", default="none", choices=sorted(MODES))
    ap.add_argument("--delay", type=float, default=10.0)
    ap.add_argument("--ready")
    args = ap.parse_args()

    state = State(args)
    if state.control()[0] == "down":
        return 0
    Handler.state = state
    ThreadingHTTPServer.allow_reuse_address = True
    ThreadingHTTPServer.daemon_threads = True
    server = ThreadingHTTPServer((args.host, args.port), Handler)

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    if args.ready:
        tmp = args.ready + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(server.server_address[1]))
        os.replace(tmp, args.ready)
    server.serve_forever()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
