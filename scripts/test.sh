#!/usr/bin/env bash
# The test command: installs, builds and runs every test with CTest.
# Integration tests start their own naming service on a free loopback port.
# Benchmarks and soaks are not part of this run (see scripts/bench.sh).
#   scripts/test.sh --sanitize   the same tests built with AddressSanitizer and
#                                UndefinedBehaviorSanitizer, in build-sanitize/
#                                (not part of CI's run; slower)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${1:-}" = "--sanitize" ]; then
  shift
  "$root/scripts/install-deps.sh"
  flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
  cmake -S "$root" -B "$root/build-sanitize" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
    "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
  cmake --build "$root/build-sanitize" -j "${JOBS:-$(nproc)}"
  # Every process writes its reports into one folder, also the components a
  # system test starts (their output is gone with the run folder), so any
  # report fails the run; the broker library's own process-lifetime
  # allocations are not reported as leaks.
  reports="$root/build-sanitize/sanitizer-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  export ASAN_OPTIONS="abort_on_error=0:detect_stack_use_after_return=0:strict_init_order=1:log_path=$reports/asan"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
  export LSAN_OPTIONS="suppressions=$root/scripts/sanitize.supp:print_suppressions=0"
  cd "$root/build-sanitize"
  status=0
  ctest --output-on-failure -LE 'bench|soak' -j "${TEST_JOBS:-2}" --timeout 600 "$@" || status=$?
  # A report ends in a SUMMARY line; other lines (a leak check's warning that
  # a thread was still running) are not findings.
  found=$(grep -l "^SUMMARY: " "$reports"/* 2>/dev/null || true)
  if [ -n "$found" ]; then
    cat $found
    echo "$(echo "$found" | wc -l) sanitizer reports (above; files in $reports)"
    [ "$status" -ne 0 ] || status=1
  fi
  exit "$status"
fi
"$root/scripts/build.sh"
cd "$root/build"
ctest --output-on-failure -LE 'bench|soak' -j "${TEST_JOBS:-2}" "$@"
