#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine (as root) and runs the
# whole test suite: install packages, configure, build, ctest; then the
# armhf leg under qemu and the sanitizer stages.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

bash scripts/install-deps.sh

jobs=$(nproc)
build=${LIBSMTP_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300

# The whole suite built for 32-bit ARM and run under qemu-user (about 4
# minutes on 2 cores from a fresh machine; scripts/cross-test.sh).
# LIBSMTP_CROSS_ARCH=arm64 picks the 64-bit leg instead, empty skips it.
cross_arch=${LIBSMTP_CROSS_ARCH-armhf}
[ -z "$cross_arch" ] || bash scripts/cross-test.sh "$cross_arch"

# Then the whole suite under ASan+UBSan, the ThreadSanitizer subset and a
# short run of every fuzzer (scripts/run-sanitizers.sh).
bash scripts/run-sanitizers.sh
