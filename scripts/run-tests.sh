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
# Tests, tools and benchmarks on explicitly: the main job may have turned
# tests and benchmarks off in the same build folder's cache.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLIBSMTP_BUILD_TESTS=ON -DLIBSMTP_BUILD_TOOLS=ON -DLIBSMTP_BUILD_BENCH=ON
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" --timeout 300

# Everything built for 32-bit ARM and run under qemu-user (scripts/cross-test.sh):
# every test but the tool's end-to-end ones (label "tool"), which start the
# emulated tool some thousand times and would take the whole run past 45
# minutes on 2 cores; the libraries they drive are tested on ARM on their
# own. About 11 minutes on 2 cores; the whole leg (LIBSMTP_CROSS_ALL=1)
# about 14. LIBSMTP_CROSS_ARCH=arm64 picks the 64-bit leg, empty skips it.
cross_arch=${LIBSMTP_CROSS_ARCH-armhf}
cross_args=(-LE tool)
[ "${LIBSMTP_CROSS_ALL:-}" != 1 ] || cross_args=()
[ -z "$cross_arch" ] || bash scripts/cross-test.sh "$cross_arch" "${cross_args[@]}"

# Then the whole suite under ASan+UBSan, the ThreadSanitizer subset and a
# short run of every fuzzer (scripts/run-sanitizers.sh).
bash scripts/run-sanitizers.sh
