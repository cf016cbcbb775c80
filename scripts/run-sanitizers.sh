#!/usr/bin/env bash
# The sanitizer and fuzzing runs, each in its own build folder:
#   asan  build-asan: every target with AddressSanitizer + UndefinedBehavior-
#         Sanitizer (gcc, -O1), the whole ctest suite
#   tsan  build-tsan: ThreadSanitizer over the logger, the SMTP client and
#         its worker (kept connections included), the outbox's threads, the
#         engine (rebuilds included), the submission handles, the settings storm and the OAuth token
#         source (refreshes from several threads)
#   fuzz  build-fuzz: the libFuzzer targets (clang-14, with ASan+UBSan), a
#         short run of each on its seed corpus (LIBSMTP_FUZZ_SECONDS, default 20)
# Usage: bash scripts/run-sanitizers.sh [asan|tsan|fuzz ...]   (default: all three)
# Expects the packages of scripts/install-deps.sh. Any finding fails the run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
jobs=$(nproc)
common=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" -DLIBSMTP_BUILD_BENCH=OFF)

# verify_asan_link_order=0: the clock tests run the tool under faketime, whose
# LD_PRELOAD comes before the ASan runtime.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:verify_asan_link_order=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/scripts/tsan.supp"

run_asan() {
  cmake -S . -B build-asan "${common[@]}" -DLIBSMTP_ASAN=ON >/dev/null
  cmake --build build-asan -j "$jobs"
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 300
}

# Test names (gtest suites) of the ThreadSanitizer subset.
tsan_tests='^(LogFile|Observers|Levels/Threshold|smtp_client\.|smtp_burst\.|[a-z_]+/smtp_|Engine\.|EngineOutbox\.|outbox_fixture_t\.|Origin/SettingsChange|SettingsStorm|oauth_fixture_t\.|submission_fixture_t\.|table/submission_)'
run_tsan() {
  cmake -S . -B build-tsan "${common[@]}" -DLIBSMTP_TSAN=ON -DLIBSMTP_BUILD_TOOLS=OFF >/dev/null
  cmake --build build-tsan -j "$jobs" --target classlogs_tests smtp_client_tests smtp_outbox_tests smtp_engine_tests \
    storm_tests oauth_tests
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 300 -R "$tsan_tests"
}

fuzzers=(fuzz_json_path fuzz_json_text fuzz_mime_composer fuzz_http_answer fuzz_template_message fuzz_html_to_text)
run_fuzz() {
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz "${common[@]}" -DLIBSMTP_FUZZ=ON -DLIBSMTP_ASAN=ON \
    -DLIBSMTP_BUILD_TESTS=OFF -DLIBSMTP_BUILD_TOOLS=OFF -DLIBSMTP_FUZZ_SECONDS="${LIBSMTP_FUZZ_SECONDS:-20}" >/dev/null
  cmake --build build-fuzz -j "$jobs" --target "${fuzzers[@]}"
  for f in "${fuzzers[@]}"; do
    cmake --build build-fuzz --target "fuzz_run_$f"
  done
}

steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(asan tsan fuzz)
for s in "${steps[@]}"; do
  case $s in
    asan) run_asan ;;
    tsan) run_tsan ;;
    fuzz) run_fuzz ;;
    *) echo "unknown step: $s" >&2; exit 2 ;;
  esac
done
