#!/usr/bin/env bash
# Builds everything for 32-bit or 64-bit ARM with Debian 12's multiarch cross
# toolchain and runs the test suite under user-mode qemu, on a Debian 12
# machine as root:
#   bash scripts/cross-test.sh armhf|arm64 [ctest options...]
# e.g. `bash scripts/cross-test.sh armhf -L arm-ci` for the CI subset.
# The cross packages are installed here, not by scripts/install-deps.sh (the
# native suite does not pay for them); the native packages are, because the
# test peers (aiosmtpd, the configuration server, openssl, chromium) and the
# build-time tools (moc, rcc) stay native.
#
# Test programs start programs of ours as children (smtp-notify, the database
# and storm writers); so that every exec of an ARM program works, however it
# is started, qemu is registered with binfmt_misc (flag F: the static
# emulator is opened once at registration, so it works in any namespace). ctest itself runs the test
# programs through the toolchain's CMAKE_CROSSCOMPILING_EMULATOR.
# Prints the seconds of each phase; the build folder is build-<arch>
# (LIBSMTP_CROSS_BUILD_DIR overrides).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

arch=${1:-}
case $arch in
  armhf) qemu=qemu-arm ;;
  arm64) qemu=qemu-aarch64 ;;
  *) echo "usage: $0 armhf|arm64 [ctest options...]" >&2; exit 2 ;;
esac
shift
build=${LIBSMTP_CROSS_BUILD_DIR:-build-$arch}
jobs=$(nproc)
t0=$SECONDS
phase() { echo "cross-test $arch: $1 took $((SECONDS - t0)) s"; t0=$SECONDS; }

# --- packages ---------------------------------------------------------------
bash scripts/install-deps.sh
PACKAGES=(
  "crossbuild-essential-$arch"      # the cross gcc/g++ and the target's libc
  "qtbase5-dev:$arch" "libcurl4-openssl-dev:$arch" "libsqlite3-dev:$arch"
  "libspdlog-dev:$arch" "libfmt-dev:$arch" "libgtest-dev:$arch" "libssl-dev:$arch"
)
# qemu-user from Debian 12's backports (10.x): bookworm's own qemu 7.2 has no
# clone(CLONE_PIDFD), which Qt 5.15's QProcess uses whenever the kernel offers
# pidfds, so every child process a test starts would fail to start.
QEMU_PACKAGES=(qemu-user qemu-user-binfmt)
backports=/etc/apt/sources.list.d/bookworm-backports.sources
export DEBIAN_FRONTEND=noninteractive
update=0
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  dpkg --add-architecture "$arch"
  update=1
fi
if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  printf '%s\n' 'Types: deb' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm-backports' \
    'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' > "$backports"
  update=1
fi
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${PACKAGES[@]}"; do installed "$p" || missing+=("$p"); done
qemu_version=$(dpkg-query -W -f='${Version}' qemu-user 2>/dev/null || true)
need_qemu=0
installed qemu-user-binfmt && dpkg --compare-versions "${qemu_version:-0}" ge 1:8 || need_qemu=1
if [ ${#missing[@]} -gt 0 ] || [ $need_qemu = 1 ] || [ $update = 1 ]; then
  apt-get update -qq
  # Multi-Arch: same libraries must match the host's version, so this may
  # upgrade a few host packages as well.
  [ ${#missing[@]} -eq 0 ] || apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  [ $need_qemu = 0 ] || apt-get install -y -qq --no-install-recommends -t bookworm-backports \
    "${QEMU_PACKAGES[@]}" >/dev/null
fi
phase packages

# --- binfmt_misc ----------------------------------------------------------------
# Registered from the package's binfmt.d entry every time, so the kernel holds
# the emulator installed now (with flag F it keeps the file it opened).
[ -e /proc/sys/fs/binfmt_misc/register ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
entry=/proc/sys/fs/binfmt_misc/$qemu
[ ! -e "$entry" ] || echo -1 > "$entry"
cat "/usr/lib/binfmt.d/$qemu.conf" > /proc/sys/fs/binfmt_misc/register
if ! grep -qx enabled "$entry" 2>/dev/null; then
  echo "cross-test: could not register $qemu with binfmt_misc" >&2
  exit 1
fi

# --- build and test -----------------------------------------------------------
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-$arch.cmake" >/dev/null
cmake --build "$build" -j "$jobs"
phase build
status=0
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" --timeout 600 "$@" || status=$?
phase tests
exit $status
