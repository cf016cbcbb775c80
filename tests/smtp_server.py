#!/usr/bin/python3
"""Loopback SMTP receiver for the tests and benchmarks (Debian's aiosmtpd).

Run it with /usr/bin/python3 (the pyenv python3 on PATH has no aiosmtpd):

  /usr/bin/python3 tests/smtp_server.py --dir OUT [options]

It binds 127.0.0.1 (or --bind) on a free port and prints "PORT <n>" as its first line on
standard output (flushed), then serves until it gets SIGTERM/SIGINT or its
standard input reaches end of file (so a killed parent never leaves it behind).

Every accepted message is saved in OUT as <n>.eml (the raw DATA bytes, CRLF
line ends, dots unstuffed) and <n>.json ({"mail_from", "rcpt_tos",
"eml", "ehlo", "received"}), n counting from 1, "received" the time of the
end of data in seconds since the epoch; the .json is written last, so its presence means
the message is complete.

Options:
  --dir OUT              folder for the saved messages (created when missing)
  --log FILE             raw dialogue log: every line the client sent ("C: ",
                         as received, up to and including its LF) and every
                         reply ("S: "), after TLS decryption, and events:
                         "* open" and "* close" around each connection,
                         "* bare LF" / "* bare CR" after a client line that
                         was not ended by CRLF or held a lone CR. A run of
                         "C: " lines is one flight of the client (count
                         them for round trips).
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
                         connection; then normally); STAGE is GREETING, EHLO
                         (EHLO and HELO), STARTTLS, AUTH (the AUTH command
                         itself), MAIL, DATACMD (the reply to the DATA
                         command), DATA (the reply after the message),
                         RCPT:<address> (one address) or RCPT:* (every
                         address not named). May be repeated. 4xx/5xx texts
                         are "Test failure".
  --delay STAGE=SECONDS  wait before answering STAGE: GREETING, EHLO,
                         STARTTLS, AUTH, MAIL, RCPT, DATA (the DATA command)
                         or END (the end of the message data). May be
                         repeated; a large value makes a server that stops
                         answering there.
  --pipelining           offer PIPELINING (RFC 2920) in the EHLO reply
  --echo-auth            every 4xx/5xx reply after an AUTH line quotes the
                         AUTH lines the client sent, as sent (base64) and
                         decoded - a careless server, to prove none of it
                         reaches the client's texts or logs
  --xoauth2-challenge    a refused XOAUTH2 token gets a 334 with the error
                         JSON first, as the big providers do; 535 follows
                         the client's empty answer
  --mail-limit N         the (N+1)th MAIL on one connection gets 421 and the
                         connection is closed (a server that gave up on a
                         kept connection)
  --idle-timeout SECONDS close a connection that sends nothing for this long
                         (default 300)
  --wrong-name           with --tls: serve a certificate from ca.pem for
                         "other.invalid" only (no IP address)
  --bind ADDRESS         listen on this address (default 127.0.0.1)
  --port N               listen on this port instead of a free one (a server
                         started again where an earlier one was)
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
  --size-limit N         the SIZE announced and enforced (default 33554432)
  --early WHEN           a server out of step, replies before their commands:
                           ehlo        "250 / 250 / 354 / 250" right after
                                       the EHLO reply, then normal replies
                           ehlo-later  the same 0.3 s after the EHLO reply
                           data        "250" with the 354 to DATA, before
                                       any message data
                           data-during "250" after the first line of the
                                       message data (read slowly, so that
                                       a large message is still being
                                       written)
                         (the early lines go in one write)
  --auth-loop            answer AUTH and every line after it with "334 ",
                         the client's "*" included, for ever
  --ignore-stdin         do not stop at end of standard input
"""

import argparse
import asyncio
import base64
import hashlib
import hmac
import json
import os
import shutil
import ssl
import subprocess
import tempfile
import time

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

from peer_lifetime import run_asyncio_server


def openssl(cwd, *args):
    """Runs one quiet openssl command in cwd; raises when it fails."""
    subprocess.run(["openssl", *args], check=True, cwd=cwd,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def write_server_ext(folder, names):
    """folder/san.ext: the extensions of a server certificate for names
    (a subjectAltName value)."""
    with open(os.path.join(folder, "san.ext"), "w") as f:
        f.write("subjectAltName=%s\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % names)


def make_certs(cert_dir):
    """Test-time CA, server certificate for 127.0.0.1/localhost, second CA.

    Made in a scratch folder and renamed into place, so servers started in
    parallel with the same --cert-dir never see half-written files."""
    if os.path.exists(os.path.join(cert_dir, "done")):
        return
    parent = os.path.dirname(os.path.abspath(cert_dir))
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(dir=parent, prefix=".certs-")
    write_server_ext(work, "IP:127.0.0.1,DNS:localhost")
    for ca in ("ca", "other-ca"):
        openssl(work, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                "-subj", "/CN=libsmtp test " + ca, "-keyout", ca + ".key",
                "-out", ca + ".pem")
        srv = "server" if ca == "ca" else "server-other"
        openssl(work, "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                "-keyout", srv + ".key", "-out", srv + ".csr")
        openssl(work, "x509", "-req", "-in", srv + ".csr", "-CA", ca + ".pem",
                "-CAkey", ca + ".key", "-CAcreateserial", "-days", "2",
                "-extfile", "san.ext", "-out", srv + ".pem")
    open(os.path.join(work, "done"), "w").close()
    try:
        os.rename(work, cert_dir)
    except OSError:  # another server was faster (or the folder exists)
        if not os.path.exists(os.path.join(cert_dir, "done")):
            raise
        shutil.rmtree(work, ignore_errors=True)


def make_wrong_name_cert(cert_dir):
    """A certificate from ca.pem for other.invalid only (no IP address), in
    cert_dir/wrong-name/, made once (a folder renamed into place)."""
    target = os.path.join(cert_dir, "wrong-name")
    if os.path.exists(os.path.join(target, "server.pem")):
        return target
    work = tempfile.mkdtemp(dir=cert_dir, prefix=".wrong-name-")
    write_server_ext(work, "DNS:other.invalid")
    openssl(work, "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=other.invalid",
            "-keyout", "server.key", "-out", "server.csr")
    openssl(work, "x509", "-req", "-in", "server.csr", "-CA", os.path.join(cert_dir, "ca.pem"),
            "-CAkey", os.path.join(cert_dir, "ca.key"), "-CAcreateserial",
            "-CAserial", os.path.join(work, "ca.srl"), "-days", "2",
            "-extfile", "san.ext", "-out", "server.pem")
    try:
        os.rename(work, target)
    except OSError:  # another server was faster
        shutil.rmtree(work, ignore_errors=True)
    return target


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
        self.delays = {k: float(v) for k, v in (d.split("=", 1) for d in opts.delay)}
        if opts.delay_data:
            self.delays.setdefault("END", opts.delay_data)
        os.makedirs(opts.dir, exist_ok=True)

    def fault(self, stage):
        """The code to answer STAGE with now, or None for the normal reply."""
        f = self.faults.get(stage)
        if f is None or f[1] == 0:
            return None
        if f[1] is not None:
            f[1] -= 1
        return f[0]

    async def delay(self, stage):
        if stage in self.delays:
            await asyncio.sleep(self.delays[stage])

    @staticmethod
    def _status(code):
        return "%s %s" % (code, "Test failure" if code[0] in "45" else "OK")

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        await self.delay("EHLO")
        session.host_name = hostname
        code = self.fault("EHLO")
        if code:
            return [self._status(code)]
        # aiosmtpd advertises "AUTH" even with no mechanism left.
        out = [r for r in responses if r.strip() != "250-AUTH"]
        if self.opts.pipelining:
            out.insert(len(out) - 1, "250-PIPELINING")
        return out

    async def handle_HELO(self, server, session, envelope, hostname):
        await self.delay("EHLO")
        code = self.fault("EHLO")
        if code:
            return self._status(code)
        session.host_name = hostname
        return "250 %s" % server.hostname

    async def handle_MAIL(self, server, session, envelope, address, options):
        await self.delay("MAIL")
        code = self.fault("MAIL")
        if code:
            return self._status(code)
        envelope.mail_from = address
        envelope.mail_options.extend(options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        await self.delay("RCPT")
        code = self.fault("RCPT:" + address) or self.fault("RCPT:*")
        if code:
            return self._status(code)
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        await self.delay("END")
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
    def log(raw):
        if logfile:
            logfile.write(raw)
            logfile.flush()

    class TestSMTP(SMTP):
        _rx = b""
        _auth_lines = ()
        _in_auth = False
        _mails = 0
        _mute = False

        def connection_made(self, transport):
            if self._original_transport is None:  # not the STARTTLS upgrade
                log(b"* open\r\n")
            super().connection_made(transport)

        def connection_lost(self, error):
            if self._rx:
                log(b"C: " + self._rx + b"\r\n* unterminated\r\n")
                self._rx = b""
            log(b"* close\r\n")
            super().connection_lost(error)

        def data_received(self, data):
            # Whole lines only, so that a CRLF split between two reads is
            # not taken for a bare CR and a bare LF.
            self._rx += data
            while True:
                end = self._rx.find(b"\n")
                if end < 0:
                    break
                line, self._rx = self._rx[:end + 1], self._rx[end + 1:]
                if self._mute:  # a large message data, not logged
                    self._mute = line != b".\r\n"
                    continue
                log(b"C: " + line)
                if not line.endswith(b"\r\n"):
                    log(b"* bare LF\r\n")
                if b"\r" in line[:-2]:
                    log(b"* bare CR\r\n")
                if line[:5].upper() == b"AUTH ":
                    self._in_auth = True
                    self._auth_lines = [b" ".join(line.split()[2:])]
                elif self._in_auth:
                    self._auth_lines = list(self._auth_lines) + [line.strip()]
            super().data_received(data)

        def _echo(self, status):
            """--echo-auth: the AUTH lines quoted, as sent and decoded."""
            sent = [l for l in self._auth_lines if l]
            decoded = []
            for l in sent:
                try:
                    raw = base64.b64decode(l, validate=True)
                except Exception:
                    continue
                decoded.append(raw.replace(b"\0", b" ").replace(b"\x01", b" ")
                               .decode("latin-1"))
            return "%s cannot decode %s (%s)" % (
                status, " ".join('"%s"' % l.decode("latin-1") for l in sent),
                " / ".join(decoded))

        async def push(self, status):
            text = status.decode() if isinstance(status, bytes) else status
            if not text.startswith("334"):
                if opts.echo_auth and text[:1] in "45" and self._auth_lines:
                    text = self._echo(text)
                self._in_auth = False
            log(b"S: " + text.encode() + b"\r\n")
            await super().push(text)

        async def _handle_client(self):
            await handler.delay("GREETING")
            code = handler.fault("GREETING")
            if not code:
                return await super()._handle_client()
            # RFC 5321 3.1: a server that refuses the session waits for
            # QUIT and answers every other command with 503.
            await self.push(handler._status(code))
            while self.transport is not None:
                line = await self._reader.readline()
                if not line:
                    break
                if line.strip().upper() == b"QUIT":
                    await self.push("221 Bye")
                    self.transport.close()
                    break
                await self.push("503 5.5.1 Session refused")

        async def smtp_EHLO(self, arg):
            await super().smtp_EHLO(arg)
            if opts.early in ("ehlo", "ehlo-later"):
                if opts.early == "ehlo-later":
                    await asyncio.sleep(0.3)
                await self._push_at_once(["250 2.1.0 early", "250 2.1.5 early", "354 early",
                                          "250 2.0.0 early"])

        async def _push_at_once(self, lines):
            """Lines in one write (one segment): the client reads them together."""
            for line in lines:
                log(b"S: " + line.encode() + b"\r\n")
            self._writer.write(b"".join(line.encode() + b"\r\n" for line in lines))
            await self._writer.drain()

        async def smtp_STARTTLS(self, arg):
            await handler.delay("STARTTLS")
            code = handler.fault("STARTTLS")
            if code:
                return await self.push(handler._status(code))
            return await super().smtp_STARTTLS(arg)

        async def smtp_AUTH(self, arg):
            await handler.delay("AUTH")
            code = handler.fault("AUTH")
            if code:
                return await self.push(handler._status(code))
            if opts.auth_loop:
                while self.transport is not None and not self.transport.is_closing():
                    await self.push("334 ")
                    line = await self._reader.readline()
                    if not line:
                        break
                return
            return await super().smtp_AUTH(arg)

        async def smtp_MAIL(self, arg):
            self._mails += 1
            if opts.mail_limit and self._mails > opts.mail_limit:
                await self.push("421 4.7.0 Too many messages on one connection")
                self.transport.close()
                return
            return await super().smtp_MAIL(arg)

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
            if not ok and opts.xoauth2_challenge:
                await self.challenge_auth(json.dumps(
                    {"status": "401", "schemes": "bearer",
                     "scope": "https://mail.example.org/"}))
            return AuthResult(success=ok, handled=False)

        async def smtp_DATA(self, arg):
            await handler.delay("DATA")
            if self.envelope.rcpt_tos:
                code = handler.fault("DATACMD")
                if code:
                    return await self.push(handler._status(code))
            if opts.early in ("data", "data-during") and self.envelope.rcpt_tos:
                if opts.early == "data":
                    await self._push_at_once(["354 End data with <CR><LF>.<CR><LF>", "250 2.0.0 early"])
                else:
                    await self.push("354 End data with <CR><LF>.<CR><LF>")
                try:
                    if opts.early == "data-during":
                        self._mute = True
                        await self._reader.readuntil(b"\r\n")
                        await asyncio.sleep(0.3)
                        await self.push("250 2.0.0 early")
                        await asyncio.sleep(0.3)
                    while await self._reader.readuntil(b"\r\n") != b".\r\n":
                        pass
                except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
                    pass
                return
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
    p.add_argument("--delay", action="append", default=[])
    p.add_argument("--pipelining", action="store_true")
    p.add_argument("--echo-auth", action="store_true")
    p.add_argument("--xoauth2-challenge", action="store_true")
    p.add_argument("--mail-limit", type=int, default=0)
    p.add_argument("--idle-timeout", type=float, default=300)
    p.add_argument("--wrong-name", action="store_true")
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--hostname", default="test.invalid")
    p.add_argument("--ignore-stdin", action="store_true")
    p.add_argument("--size-limit", type=int, default=33554432)
    p.add_argument("--early", choices=["ehlo", "ehlo-later", "data", "data-during"])
    p.add_argument("--auth-loop", action="store_true")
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
        if opts.wrong_name:
            wrong = make_wrong_name_cert(cert_dir)
            ctx.load_cert_chain(os.path.join(wrong, "server.pem"),
                                os.path.join(wrong, "server.key"))
        else:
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
            authenticator=authenticator, timeout=opts.idle_timeout,
            data_size_limit=opts.size_limit, loop=loop)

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
        coro = asyncio.start_server(raw, opts.bind, opts.port)
    elif opts.silent:
        async def silent(reader, writer):
            await reader.read()  # until the client gives up
            writer.close()
        coro = asyncio.start_server(silent, opts.bind, opts.port)
    else:
        coro = loop.create_server(factory, opts.bind, opts.port, reuse_address=True,
                                  ssl=ctx if opts.tls == "implicit" else None)
    srv = loop.run_until_complete(coro)
    try:
        run_asyncio_server(loop, srv, watch_input=not opts.ignore_stdin)
    finally:
        if logfile:
            logfile.close()


if __name__ == "__main__":
    import warnings
    warnings.simplefilter("ignore")
    main()
