#!/usr/bin/python3
"""A real Exim 4 on loopback for the wire tests, run from an unpacked copy
of Debian's exim4-daemon-light (tests/exim/fetch-exim.sh): never the
system's MTA, never on port 25, nothing left running.

  /usr/bin/python3 tests/exim/exim_server.py --dir OUT [--root ROOT]

Needs root (Exim's daemon) and the user Debian-exim the binary was built
for. Prints "PORT <n>" (a port that announces PIPELINING) once Exim
accepts connections, writes OUT/ports.json {"pipelining": n, "plain": m}
(m: the same server without PIPELINING), and serves until standard input
ends or SIGTERM; then stops the daemon and its children (its own process
group). Exim's main log is OUT/spool/mainlog; messages stay in its queue
(queue_only), nothing is delivered.

The server's policy, for the tests:
  MAIL from busy@example.org       451 4.3.2 Service busy
  MAIL from refused@example.org    550 5.7.1 Sender refused
  DATA with sender data-busy@...   451 4.3.2 Try again later
  RCPT to later@...                451 4.2.0 Try again later
  RCPT to never@...                550 5.1.1 No such user
  message_size_limit               20480 (announced as SIZE 20480)
"""

import argparse
import json
import os
import pwd
import signal
import socket
import subprocess
import sys
import time

CONFIG = r"""
keep_environment =
exim_user = Debian-exim
exim_group = Debian-exim
never_users =
spool_directory = {spool}
log_file_path = {spool}/%slog
primary_hostname = exim.test.invalid
daemon_smtp_ports = {pipelining} : {plain}
local_interfaces = 127.0.0.1
message_size_limit = 20480
queue_only = true
host_lookup =
rfc1413_hosts =
tls_advertise_hosts =
chunking_advertise_hosts =
pipelining_connect_advertise_hosts =
pipelining_advertise_hosts = ${{if eq{{$received_port}}{{{plain}}}{{}}{{*}}}}
acl_smtp_mail = acl_mail
acl_smtp_rcpt = acl_rcpt
acl_smtp_predata = acl_predata

begin acl
acl_mail:
  defer message = 4.3.2 Service busy
        condition = ${{if eq{{$sender_address}}{{busy@example.org}}}}
  deny  message = 5.7.1 Sender refused
        condition = ${{if eq{{$sender_address}}{{refused@example.org}}}}
  accept
acl_rcpt:
  defer message = 4.2.0 Try again later
        local_parts = later
  deny  message = 5.1.1 No such user
        local_parts = never
  accept
acl_predata:
  defer message = 4.3.2 Try again later
        condition = ${{if eq{{$sender_address}}{{data-busy@example.org}}}}
  accept

begin routers
begin transports
begin retry
begin rewrite
"""


def skip(folder, reason):
    """No server to be had: says why (standard output and OUT/skip.txt)."""
    with open(os.path.join(folder, "skip.txt"), "w") as f:
        f.write(reason)
    print("SKIP " + reason, flush=True)
    return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--root", default=os.environ.get("LIBSMTP_EXIM_ROOT", "/var/cache/libsmtp-tests/exim"))
    opts = p.parse_args()
    os.makedirs(opts.dir, exist_ok=True)
    binary = os.path.join(opts.root, "usr/sbin/exim4")
    if os.geteuid() != 0 or not os.access(binary, os.X_OK):
        return skip(opts.dir, "needs root and %s (tests/exim/fetch-exim.sh)" % binary)
    try:
        user = pwd.getpwnam("Debian-exim")
    except KeyError:
        return skip(opts.dir, "no user Debian-exim (tests/exim/fetch-exim.sh)")
    spool = os.path.join(os.path.abspath(opts.dir), "spool")
    os.makedirs(spool, exist_ok=True)
    os.chown(spool, user.pw_uid, user.pw_gid)
    os.chmod(os.path.abspath(opts.dir), 0o755)
    ports = {"pipelining": free_port(), "plain": free_port()}
    conf = os.path.join(os.path.abspath(opts.dir), "exim.conf")
    with open(conf, "w") as f:
        f.write(CONFIG.format(spool=spool, **ports))
    with open(os.path.join(opts.dir, "ports.json"), "w") as f:
        json.dump(ports, f)
    env = dict(os.environ)
    libs = os.path.join(opts.root, "usr/lib/x86_64-linux-gnu")
    if os.path.isdir(libs):
        env["LD_LIBRARY_PATH"] = libs
    daemon = subprocess.Popen([binary, "-C", conf, "-bdf"], env=env, start_new_session=True,
                              stdout=subprocess.DEVNULL, stderr=open(os.path.join(opts.dir, "exim.err"), "wb"))

    def stop(*_):
        try:
            os.killpg(daemon.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            daemon.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(daemon.pid, signal.SIGKILL)
            daemon.wait()

    signal.signal(signal.SIGTERM, lambda *_: (stop(), sys.exit(0)))
    try:
        end = time.time() + 10
        while True:
            if daemon.poll() is not None:
                return skip(opts.dir, "exim ended at start: see exim.err")
            try:
                socket.create_connection(("127.0.0.1", ports["plain"]), 0.2).close()
                socket.create_connection(("127.0.0.1", ports["pipelining"]), 0.2).close()
                break
            except OSError:
                if time.time() > end:
                    return skip(opts.dir, "exim did not listen within 10 s")
                time.sleep(0.05)
        print("PORT %d" % ports["pipelining"], flush=True)
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
