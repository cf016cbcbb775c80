#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal, as a person at a terminal would.

Usage: pty_run.py ANSWER COMMAND [ARG...]

Standard input, output and error of COMMAND are the terminal. Once the
output so far ends with ": " (a prompt), ANSWER and a line feed are typed,
once. Everything the terminal showed is written to standard output; the
exit status is COMMAND's. Bounded: the command is killed after 30 s (or
PTY_RUN_SECONDS, to look at a wait that would last longer); what it showed
until then is still written.
"""
import os
import pty
import select
import signal
import sys
import time


def main():
    answer, command = sys.argv[1].encode(), sys.argv[2:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(command[0], command)
    shown, answered, deadline = b"", False, time.monotonic() + float(os.environ.get("PTY_RUN_SECONDS", "30"))
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                break
            if not data:
                break
            shown += data
        if not answered and shown.endswith(b": "):
            os.write(fd, answer + b"\n")
            answered = True
    else:
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    sys.stdout.buffer.write(shown)
    sys.exit(os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else status >> 8)


if __name__ == "__main__":
    main()
