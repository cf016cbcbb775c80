#!/usr/bin/python3
"""Loopback OAuth 2.0 authorization server for the tests (Python's http.server).

  /usr/bin/python3 tests/oauth_server.py --state DIR [options]

It binds 127.0.0.1 (or --host) on a free port and prints "PORT <n>" as its
first line on standard output (flushed), then serves until SIGTERM/SIGINT or
until its standard input reaches end of file.

Endpoints (POST, application/x-www-form-urlencoded), chosen by the end of
the path so that any preset's paths work under this server:
  .../devicecode, .../device/code   device authorization (RFC 8628 3.1, 3.2)
  .../token                         token endpoint: grant_type refresh_token
                                    (RFC 6749 6) and the device code grant
                                    (RFC 8628 3.4, 3.5)
Anything else answers 404.

State, in DIR (each file replaced atomically):
  access_token    the one access token currently valid (the SMTP receiver's
                  --oauth-token-file); a new one replaces it
  refresh_token   the refresh token currently valid
  requests.jsonl  one JSON line per request: {"time", "method", "path",
                  "content_type", "accept", "form" (fields; the last value of
                  each name), "body"}

Options:
  --state DIR            the folder above (created when missing)
  --host ADDRESS         address to bind (default 127.0.0.1)
  --tls                  https, with the server certificate of --cert-dir
  --cert-dir DIR         test certificates, made as tests/smtp_server.py makes
                         them (ca.pem vouches for 127.0.0.1 and localhost)
  --client-id ID         only this client is known (else invalid_client)
  --client-secret S      and it must send this client_secret
  --lifetime SECONDS     expires_in of the access tokens (default 3600)
  --rotate               every refresh answers a new refresh token and the
                         one used stops working
  --refresh-token T      a refresh token valid from the start
  --control FILE         JSON read on every request (missing: defaults):
      "token": MODE      the token endpoint's answer to a refresh:
          ok             (default) as above
          invalid_grant  400 {"error": "invalid_grant"}
          invalid_client 401 {"error": "invalid_client"}
          status500      500 {"error": "server_error"}
          hang           accept and never answer (until stopped)
          huge           200 with a JSON body of 17 MiB
          big            200 with a usable token answer padded to 2 MiB
          notjson        200 text/html
          noaccess       200 JSON without access_token
          leaky          400 {"error": "invalid_request"} whose description
                         repeats the refresh token and client secret received
      "delay": SECONDS   wait before answering any token request
      "lifetime": SECONDS  overrides --lifetime
      "device_script": [ANSWER, ...]  answers to successive device code polls:
                         authorization_pending, slow_down, access_denied,
                         expired_token or ok; "ok" once the list is used up
      "interval": N      the polling interval the device endpoint gives (1)
      "device_expires_in": N  the device code's lifetime (600)
      "complete": false  leave out verification_uri_complete
      "no_refresh": true the device grant answers no refresh token
      "expires_in": V    any JSON value: the expires_in of token answers
      "verification_uri": S, "verification_uri_complete": S
                         what the device endpoint answers for them
"""

import argparse
import json
import os
import secrets
import signal
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from peer_lifetime import announce_port, stop_at_end_of_input

DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code"


class State:
    def __init__(self, opts):
        self.opts = opts
        self.lock = threading.Lock()
        self.refresh = opts.refresh_token
        self.access = None
        self.devices = {}  # device_code -> polls answered
        self.script_pos = 0
        os.makedirs(opts.state, exist_ok=True)
        if self.refresh:
            self._write("refresh_token", self.refresh)

    def control(self):
        if self.opts.control and os.path.exists(self.opts.control):
            try:
                with open(self.opts.control, encoding="utf-8") as f:
                    return json.load(f)
            except (OSError, ValueError):
                pass
        return {}

    def _write(self, name, text):
        path = os.path.join(self.opts.state, name)
        with open(path + ".tmp", "w") as f:
            f.write(text)
        os.replace(path + ".tmp", path)

    def record(self, entry):
        with self.lock, open(os.path.join(self.opts.state, "requests.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    def issue(self, new_refresh):
        """A new access token (and refresh token); the previous ones stop working. Lock held."""
        self.access = "at-" + secrets.token_urlsafe(18)
        self._write("access_token", self.access)
        if new_refresh:
            self.refresh = "rt-" + secrets.token_urlsafe(18)
            self._write("refresh_token", self.refresh)
        return self.access


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, fmt, *args):
        pass

    def _send(self, status, payload, content_type="application/json"):
        if isinstance(payload, (dict, list)):
            payload = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(payload)

    def _error(self, status, code, description=None):
        body = {"error": code}
        if description:
            body["error_description"] = description
        self._send(status, body)

    def do_GET(self):
        self._error(405, "invalid_request", "POST only")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length > 0 else b""
        form = {k: v[-1] for k, v in parse_qs(raw.decode("utf-8", "replace"), keep_blank_values=True).items()}
        path = urlsplit(self.path).path
        st = self.state
        st.record({"time": time.time(), "method": "POST", "path": path,
                   "content_type": self.headers.get("Content-Type"),
                   "accept": self.headers.get("Accept"),
                   "test_header": self.headers.get("X-Test"),
                   "form": form, "body": raw.decode("utf-8", "replace")})
        control = st.control()
        if path.endswith("/devicecode") or path.endswith("/device/code"):
            return self._device(form, control)
        if path.endswith("/token"):
            if control.get("delay"):
                time.sleep(float(control["delay"]))
            return self._token(form, control)
        self._error(404, "invalid_request", "no such endpoint")

    def _client_ok(self, form):
        o = self.state.opts
        if o.client_id is not None and form.get("client_id") != o.client_id:
            return False
        if o.client_secret is not None and form.get("client_secret") != o.client_secret:
            return False
        return True

    def _device(self, form, control):
        # RFC 8628 3.1: the client authenticates here only if it must; the
        # secret is checked at the token endpoint.
        if self.state.opts.client_id is not None and form.get("client_id") != self.state.opts.client_id:
            return self._error(401, "invalid_client")
        code = "dc-" + secrets.token_urlsafe(12)
        with self.state.lock:
            self.state.devices[code] = 0
        answer = {"device_code": code, "user_code": "WDJB-MJHT",
                  "verification_uri": "https://auth.example.org/device",
                  "expires_in": int(control.get("device_expires_in", 600)),
                  "interval": int(control.get("interval", 1))}
        if control.get("complete", True):
            answer["verification_uri_complete"] = "https://auth.example.org/device?user_code=WDJB-MJHT"
        for key in ("verification_uri", "verification_uri_complete"):
            if key in control:
                answer[key] = control[key]
        self._send(200, answer)

    def _tokens(self, control, new_refresh, with_refresh):
        st = self.state
        access = st.issue(new_refresh)
        answer = {"access_token": access, "token_type": "Bearer",
                  "expires_in": int(control.get("lifetime", st.opts.lifetime)),
                  "scope": "test.send"}
        if "expires_in" in control:
            answer["expires_in"] = control["expires_in"]
        if with_refresh:
            answer["refresh_token"] = st.refresh
        return answer

    def _token(self, form, control):
        st = self.state
        grant = form.get("grant_type")
        if grant == DEVICE_GRANT:
            return self._device_poll(form, control)
        if grant != "refresh_token":
            return self._error(400, "unsupported_grant_type")
        mode = control.get("token", "ok")
        if mode == "hang":
            while True:
                time.sleep(1)
        if mode == "status500":
            return self._error(500, "server_error")
        if mode == "huge":
            return self._send(200, b'{"access_token": "' + b"x" * (17 * 1024 * 1024) + b'"}')
        if mode == "big":
            answer = self._tokens(control, False, False)
            answer["padding"] = "x" * (2 * 1024 * 1024)
            return self._send(200, answer)
        if mode == "notjson":
            return self._send(200, b"<html>maintenance</html>", "text/html")
        if mode == "noaccess":
            return self._send(200, {"token_type": "Bearer", "expires_in": 3600})
        if mode == "invalid_client":
            return self._error(401, "invalid_client", "client unknown")
        if mode == "leaky":
            return self._error(400, "invalid_request", "bad refresh token %s for secret %s" %
                               (form.get("refresh_token"), form.get("client_secret")))
        if not self._client_ok(form):
            return self._error(401, "invalid_client")
        with st.lock:
            if mode == "invalid_grant" or not st.refresh or form.get("refresh_token") != st.refresh:
                return self._error(400, "invalid_grant", "the refresh token is expired or revoked")
            answer = self._tokens(control, st.opts.rotate, st.opts.rotate)
        self._send(200, answer)

    def _device_poll(self, form, control):
        st = self.state
        if not self._client_ok(form):
            return self._error(401, "invalid_client")
        with st.lock:
            code = form.get("device_code")
            if code not in st.devices:
                return self._error(400, "invalid_grant", "unknown device code")
            script = control.get("device_script", [])
            answer = script[st.script_pos] if st.script_pos < len(script) else "ok"
            st.script_pos += 1
            if answer != "ok":
                return self._error(400, answer)
            del st.devices[code]
            tokens = self._tokens(control, True, not control.get("no_refresh"))
            if control.get("no_refresh"):
                st.refresh = None
        self._send(200, tokens)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--state", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--tls", action="store_true")
    p.add_argument("--cert-dir")
    p.add_argument("--client-id")
    p.add_argument("--client-secret")
    p.add_argument("--lifetime", type=int, default=3600)
    p.add_argument("--rotate", action="store_true")
    p.add_argument("--refresh-token")
    p.add_argument("--control")
    p.add_argument("--ignore-stdin", action="store_true")
    opts = p.parse_args()

    Handler.state = State(opts)
    ThreadingHTTPServer.daemon_threads = True
    server = ThreadingHTTPServer((opts.host, opts.port), Handler)
    if opts.tls:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from smtp_server import make_certs
        cert_dir = opts.cert_dir or os.path.join(opts.state, "certs")
        make_certs(cert_dir)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(cert_dir, "server.pem"), os.path.join(cert_dir, "server.key"))
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    announce_port(server.server_address[1])

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if not opts.ignore_stdin:
        stop_at_end_of_input(stop)
    server.serve_forever()
    server.server_close()
    return 0


if __name__ == "__main__":
    import warnings
    warnings.simplefilter("ignore")
    sys.exit(main())
