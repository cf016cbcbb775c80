#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine (as root) and runs the
# whole test suite: install packages, configure, build, ctest.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

bash scripts/install-deps.sh

jobs=$(nproc)
build=${LIBSMTP_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300

# Then the whole suite under ASan+UBSan, the ThreadSanitizer subset and a
# short run of every fuzzer (scripts/run-sanitizers.sh).
bash scripts/run-sanitizers.sh
