#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the main job need.
set -euo pipefail

PACKAGES=(
  cmake g++ make pkg-config git
  qtbase5-dev                      # Qt 5 Core: objects, signals, JSON, resources
  libspdlog-dev libfmt-dev         # the logger's sinks and background writer
  libsqlite3-dev sqlite3           # the database file
  libcurl4-openssl-dev             # SMTP and HTTP transport with TLS
  libssl-dev                       # OpenSSL: the CA store parsed once and handed to libcurl, the SMTP session's TLS state
  libgtest-dev googletest          # unit and integration tests
  python3 python3-aiosmtpd         # loopback SMTP server for tests and the main job
  openssl                          # test certificates
  chromium                         # renders notification bodies for tests and previews
  valgrind                         # memory checks
  msmtp                            # the peer of the cold-send benchmark (bench/cold)
  clang libclang-rt-14-dev         # sanitizers and fuzzing
  util-linux                       # setpriv: tests run peers and smtp-notify as nobody
  faketime                         # clock jumps in tests (leases and next times stored as wall-clock time)
  libidn12 libdb5.3 libgnutls30 libgnutls-dane0 libidn2-0 libnsl2 libpcre2-8-0  # Exim's libraries (tests/exim)
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A real Exim for the wire tests, unpacked into a folder of its own (never
# the system's MTA, no service); the tests skip when it cannot be had.
bash "$(dirname "$0")/../tests/exim/fetch-exim.sh" ||
  echo "install-deps: Exim for the wire tests not available; those tests will be skipped" >&2
