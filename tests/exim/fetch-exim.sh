#!/usr/bin/env bash
# Unpacks Debian's exim4-daemon-light into a folder of its own for the wire
# tests (tests/exim/exim_server.py runs it on loopback ports with a config
# of its own). Nothing is installed as the system's MTA, no service starts,
# port 25 stays free. Its libraries come from scripts/install-deps.sh. Also
# creates the system user Debian-exim the binary is built for (as the
# package would). Run as root; does nothing when the copy is there.
set -euo pipefail
ROOT=${LIBSMTP_EXIM_ROOT:-/var/cache/libsmtp-tests/exim}
[ -x "$ROOT/usr/sbin/exim4" ] && id Debian-exim >/dev/null 2>&1 && exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
(cd "$work" && apt-get download -qq exim4-daemon-light)
mkdir -p "$ROOT"
dpkg-deb -x "$work"/exim4-daemon-light_*.deb "$ROOT"
id Debian-exim >/dev/null 2>&1 ||
  useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin Debian-exim
