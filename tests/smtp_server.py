#!/usr/bin/python3
"""Loopback SMTP receiver for the tests and benchmarks (Debian's aiosmtpd).

Run it with /usr/bin/python3 (the pyenv python3 on PATH has no aiosmtpd):

  /usr/bin/python3 tests/smtp_server.py --dir OUT [options]

It binds 127.0.0.1 on a free port and prints "PORT <n>" as its first line on
standard output (flushed), then serves until it gets SIGTERM/SIGINT or its
standard input reaches end of file (so a killed parent never leaves it behind).

Every accepted message is saved in OUT as <n>.eml (the raw DATA bytes, CRLF
line ends, dots unstuffed) and <n>.json ({"mail_from", "rcpt_tos",
"eml", "ehlo", "received"}), n counting from 1, "received" the time of the
end of data in seconds since the epoch; the .json is written last, so its
presence means the message is complete.

Options:
  --dir OUT              folder for the saved messages (created when missing)
  --log FILE             raw dialogue log: every line the client sent ("C: ")
                         and every reply ("S: "), after TLS decryption
  --tls MODE             none (default) | starttls | implicit
  --cert-dir DIR         with --tls: where to make (once) with openssl a test
                         CA "ca.pem", a server certificate for 127.0.0.1 and
                         localhost signed by it, and a second, unrelated CA
                         "other-ca.pem"
  --untrusted            serve a certificate signed by other-ca.pem instead
                         (a certificate ca.pem does not vouch for)
  --user U --password P  offer AUTH and accept only these credentials
                         (XOAUTH2: P is the bearer token)
  --oauth-token-file F   with --user: XOAUTH2 accepts only the bearer token F
                         holds at the time of the AUTH (the current access
                         token of tests/oauth_server.py); a wrong one gets
                         334 with the error JSON, then 535, as real servers do
  --mechs LIST           mechanisms offered, comma separated
                         (default PLAIN,LOGIN,CRAM-MD5,XOAUTH2)
  --auth-required        refuse MAIL before a successful AUTH (530)
  --reply STAGE=CODE[xN] answer STAGE with CODE instead of the normal reply
                         (with xN only the first N times, counted over every
                         connection; then normally); STAGE is GREETING (the
                         connection is closed after it), EHLO (EHLO and
                         HELO), AUTH, MAIL, DATACMD (the reply to DATA),
                         DATA (the reply after the message) or
                         RCPT:<address> (one address). May be repeated.
                         4xx/5xx texts are "Test failure".
  --drop-in-data         close the connection after the first line of the
                         message data, without a reply
  --silent               accept connections and never send a byte
  --raw MODE             answer every connection with something that is not
                         SMTP, and keep reading what the client sends:
                           garbage        a few lines of binary noise, then
                                          nothing
                           endless-lines  "220-" continuation lines without
                                          end (the reply never completes)
                           endless-line   one line that never ends (no CRLF)
  --delay-data SECONDS   wait before the reply to the message data
  --hostname NAME        name in the greeting (default "test.invalid")
  --ignore-stdin         do not stop at end of standard input
  --port N               listen on this port instead of a free one (a server
                         started again where an earlier one was)
"""

import argparse
import asyncio
import base64
import hashlib
import hmac
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

def make_certs(cert_dir):
    """Test-time CA, server certificate for 127.0.0.1/localhost, second CA.

    Made in a scratch folder and renamed into place, so servers started in
    parallel with the same --cert-dir never see half-written files."""
    if os.path.exists(os.path.join(cert_dir, "done")):
        return
    parent = os.path.dirname(os.path.abspath(cert_dir))
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(dir=parent, prefix=".certs-")

    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=work,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    with open(os.path.join(work, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    for ca in ("ca", "other-ca"):
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=libsmtp test " + ca, "-keyout", ca + ".key",
            "-out", ca + ".pem")
        srv = "server" if ca == "ca" else "server-other"
        run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", srv + ".key", "-out", srv + ".csr")
        run("x509", "-req", "-in", srv + ".csr", "-CA", ca + ".pem",
            "-CAkey", ca + ".key", "-CAcreateserial", "-days", "2",
            "-extfile", "san.ext", "-out", srv + ".pem")
    open(os.path.join(work, "done"), "w").close()
    try:
        os.rename(work, cert_dir)
    except OSError:  # another server was faster (or the folder exists)
        if not os.path.exists(os.path.join(cert_dir, "done")):
            raise
        shutil.rmtree(work, ignore_errors=True)


class Handler:
    def __init__(self, opts):
        self.opts = opts
        self.count = 0
        # STAGE -> [code, times left or None for always]
        self.faults = {}
        for r in opts.reply:
            stage, _, code = r.partition("=")
            code, _, times = code.partition("x")
            self.faults[stage] = [code, int(times) if times else None]
        os.makedirs(opts.dir, exist_ok=True)

    def fault(self, stage):
        """The code to answer STAGE with now, or None for the normal reply."""
        f = self.faults.get(stage)
        if f is None or f[1] == 0:
            return None
        if f[1] is not None:
            f[1] -= 1
        return f[0]

    @staticmethod
    def _status(code):
        return "%s %s" % (code, "Test failure" if code[0] in "45" else "OK")

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        code = self.fault("EHLO")
        if code:
            return [self._status(code)]
        # aiosmtpd advertises "AUTH" even with no mechanism left.
        return [r for r in responses if r.strip() != "250-AUTH"]

    async def handle_HELO(self, server, session, envelope, hostname):
        code = self.fault("EHLO")
        if code:
            return self._status(code)
        session.host_name = hostname
        return "250 %s" % server.hostname

    async def handle_MAIL(self, server, session, envelope, address, options):
        code = self.fault("MAIL")
        if code:
            return self._status(code)
        envelope.mail_from = address
        envelope.mail_options.extend(options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        code = self.fault("RCPT:" + address)
        if code:
            return self._status(code)
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.opts.delay_data:
            await asyncio.sleep(self.opts.delay_data)
        code = self.fault("DATA")
        if code:
            return self._status(code)
        self.count += 1
        base = os.path.join(self.opts.dir, str(self.count))
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".json.tmp", "w") as f:
            json.dump({"mail_from": envelope.mail_from,
                       "rcpt_tos": envelope.rcpt_tos,
                       "eml": base + ".eml",
                       "ehlo": session.host_name,
                       "received": time.time()}, f)
        os.replace(base + ".json.tmp", base + ".json")
        return "250 OK queued"


def make_smtp_class(opts, logfile, handler):
    class TestSMTP(SMTP):
        greeted = False

        def data_received(self, data):
            if logfile:
                for line in data.splitlines(keepends=True):
                    logfile.write(b"C: " + line)
                logfile.flush()
            super().data_received(data)

        async def push(self, status):
            if not self.greeted:
                # The first reply of a connection is the greeting.
                self.greeted = True
                code = handler.fault("GREETING")
                if code:
                    status = Handler._status(code)
                    if logfile:
                        logfile.write(b"S: " + status.encode() + b"\r\n")
                        logfile.flush()
                    await super().push(status)
                    self.transport.close()
                    return
            if logfile:
                raw = status.encode() if isinstance(status, str) else status
                logfile.write(b"S: " + raw + b"\r\n")
                logfile.flush()
            await super().push(status)

        def _check_user(self, user, password):
            return (opts.user is not None and user == opts.user.encode()
                    and password == opts.password.encode())

        async def auth_CRAM__MD5(self, _, args):
            challenge = b"<12345.67890@test.invalid>"
            reply = await self.challenge_auth(challenge)
            if not isinstance(reply, bytes):
                return AuthResult(success=False)
            user, _, digest = reply.partition(b" ")
            good = hmac.new(opts.password.encode(), challenge,
                            hashlib.md5).hexdigest().encode()
            ok = user == opts.user.encode() and hmac.compare_digest(digest, good)
            return AuthResult(success=ok, handled=False)

        async def auth_XOAUTH2(self, _, args):
            if len(args) == 2:
                try:
                    blob = base64.b64decode(args[1], validate=True)
                except Exception:
                    return AuthResult(success=False)
            else:
                blob = await self.challenge_auth("")
                if not isinstance(blob, bytes):
                    return AuthResult(success=False)
            parts = dict(p.split(b"=", 1) for p in blob.split(b"\x01") if b"=" in p)
            if opts.oauth_token_file:
                try:
                    with open(opts.oauth_token_file, "rb") as f:
                        token = f.read().strip()
                except OSError:
                    token = None
                ok = (token and parts.get(b"user") == opts.user.encode()
                      and parts.get(b"auth") == b"Bearer " + token)
                if not ok:
                    await self.challenge_auth(json.dumps(
                        {"status": "401", "schemes": "bearer", "scope": "test.send"}).encode())
                return AuthResult(success=bool(ok), handled=False)
            ok = (parts.get(b"user") == opts.user.encode()
                  and parts.get(b"auth") == b"Bearer " + opts.password.encode())
            return AuthResult(success=ok, handled=False)

        async def smtp_AUTH(self, arg):
            code = handler.fault("AUTH")
            if code:
                return await self.push(Handler._status(code))
            return await super().smtp_AUTH(arg)

        async def smtp_DATA(self, arg):
            if self.envelope.rcpt_tos:
                code = handler.fault("DATACMD")
                if code:
                    return await self.push(Handler._status(code))
            if not opts.drop_in_data or not self.envelope.rcpt_tos:
                return await super().smtp_DATA(arg)
            await self.push("354 End data with <CR><LF>.<CR><LF>")
            await self._reader.readuntil(b"\r\n")
            self.transport.abort()

    return TestSMTP


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--log")
    p.add_argument("--tls", choices=["none", "starttls", "implicit"], default="none")
    p.add_argument("--cert-dir")
    p.add_argument("--untrusted", action="store_true")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--oauth-token-file")
    p.add_argument("--mechs", default="PLAIN,LOGIN,CRAM-MD5,XOAUTH2")
    p.add_argument("--auth-required", action="store_true")
    p.add_argument("--reply", action="append", default=[])
    p.add_argument("--drop-in-data", action="store_true")
    p.add_argument("--silent", action="store_true")
    p.add_argument("--raw", choices=["garbage", "endless-lines", "endless-line"])
    p.add_argument("--delay-data", type=float, default=0)
    p.add_argument("--hostname", default="test.invalid")
    p.add_argument("--ignore-stdin", action="store_true")
    p.add_argument("--port", type=int, default=0)
    opts = p.parse_args()

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    logfile = open(opts.log, "ab") if opts.log else None

    ctx = None
    if opts.cert_dir:
        # Made even for a plain server: its clients may be told to trust ca.pem.
        make_certs(opts.cert_dir)
    if opts.tls != "none":
        cert_dir = opts.cert_dir or os.path.join(opts.dir, "certs")
        make_certs(cert_dir)
        name = "server-other" if opts.untrusted else "server"
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(cert_dir, name + ".pem"),
                            os.path.join(cert_dir, name + ".key"))

    handler = Handler(opts)
    all_mechs = {"PLAIN", "LOGIN", "CRAM-MD5", "XOAUTH2"}
    offered = set(m for m in opts.mechs.split(",") if m)
    excluded = sorted(all_mechs - offered) if opts.user is not None else sorted(all_mechs)
    smtp_class = make_smtp_class(opts, logfile, handler)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and opts.user is not None
              and opts.password is not None and auth_data.login == opts.user.encode()
              and auth_data.password == opts.password.encode())
        return AuthResult(success=ok, handled=False)

    def factory():
        return smtp_class(
            handler, hostname=opts.hostname, ident="test receiver",
            tls_context=ctx if opts.tls == "starttls" else None,
            require_starttls=False, auth_required=opts.auth_required,
            auth_require_tls=False, auth_exclude_mechanism=excluded,
            authenticator=authenticator, loop=loop)

    if opts.raw:
        async def raw(reader, writer):
            async def drain_input():
                while await reader.read(4096):
                    pass
            reading = asyncio.ensure_future(drain_input())
            try:
                if opts.raw == "garbage":
                    writer.write(b"\x00\xff\xfe garbage \x1b[2J\r\n"
                                 b"\xc3\x28 not smtp at all\r\n" + bytes(range(256)) + b"\r\n")
                    await writer.drain()
                else:
                    chunk = (b"220-" + b"x" * 70 + b"\r\n") if opts.raw == "endless-lines" else b"y" * 1024
                    if opts.raw == "endless-line":
                        writer.write(b"220 ")
                    while not reading.done():
                        writer.write(chunk * 16)
                        await writer.drain()
                        await asyncio.sleep(0.001)
                await reading
            except (ConnectionError, OSError):
                pass
            finally:
                reading.cancel()
                writer.close()
        coro = asyncio.start_server(raw, "127.0.0.1", opts.port)
    elif opts.silent:
        async def silent(reader, writer):
            await reader.read()  # until the client gives up
            writer.close()
        coro = asyncio.start_server(silent, "127.0.0.1", opts.port)
    else:
        coro = loop.create_server(factory, "127.0.0.1", opts.port, reuse_address=True,
                                  ssl=ctx if opts.tls == "implicit" else None)
    srv = loop.run_until_complete(coro)
    port = srv.sockets[0].getsockname()[1]
    print("PORT %d" % port, flush=True)

    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, loop.stop)
    if not opts.ignore_stdin:
        def watch_stdin():
            while sys.stdin.buffer.read1(4096):
                pass
            loop.call_soon_threadsafe(loop.stop)
        threading.Thread(target=watch_stdin, daemon=True).start()
    try:
        loop.run_forever()
    finally:
        srv.close()
        if logfile:
            logfile.close()


if __name__ == "__main__":
    import warnings
    warnings.simplefilter("ignore")
    main()
