#!/usr/bin/env bash
# The test command: installs, builds and runs every test with CTest.
# Integration tests start their own naming service on a free loopback port.
# Benchmarks and soaks are not part of this run (see scripts/bench.sh).
#   scripts/test.sh --sanitize   the same tests built with AddressSanitizer and
#                                UndefinedBehaviorSanitizer, in build-sanitize/
#                                (not part of CI's run; slower)
#   scripts/test.sh --tsan       the RT layer's tests and the components'
#                                process tests built with ThreadSanitizer, in
#                                build-tsan/ (not part of CI's run)
# A sanitizer run fails on any report, also one from a component process that
# a test started (every process writes its reports into one folder).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

# sanitized DIR FLAGS REPORT_PATTERN [ctest arguments...]: builds the tree
# with FLAGS into DIR and runs the tests; reports go to DIR/sanitizer-reports
# ($reports, for the options set before the call).
sanitized() {
  local dir="$root/$1" flags="$2" pattern="$3"
  shift 3
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$dir" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$flags" "-DCMAKE_SHARED_LINKER_FLAGS=$flags" >/dev/null
  cmake --build "$dir" -j "${JOBS:-$(nproc)}"
  rm -rf "$reports" && mkdir -p "$reports"
  cd "$dir"
  local status=0
  ctest --output-on-failure -LE 'bench|soak' -j "${TEST_JOBS:-2}" --timeout 900 "$@" || status=$?
  local found
  found=$(grep -l "$pattern" "$reports"/* 2>/dev/null || true)
  if [ -n "$found" ]; then
    cat $found
    echo "$(echo "$found" | wc -l) sanitizer reports (above; files in $reports)"
    [ "$status" -ne 0 ] || status=1
  fi
  exit "$status"
}

if [ "${1:-}" = "--sanitize" ]; then
  shift
  # The broker library's own process-lifetime allocations are not reported
  # as leaks. A report ends in a SUMMARY line; other lines (a leak check's
  # warning that a thread was still running) are not findings.
  reports="$root/build-sanitize/sanitizer-reports"
  export ASAN_OPTIONS="abort_on_error=0:detect_stack_use_after_return=0:strict_init_order=1:log_path=$reports/asan"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
  export LSAN_OPTIONS="suppressions=$root/scripts/sanitize.supp:print_suppressions=0"
  sanitized build-sanitize \
    "-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined" "^SUMMARY: " "$@"
fi
if [ "${1:-}" = "--tsan" ]; then
  shift
  reports="$root/build-tsan/sanitizer-reports"
  export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:log_path=$reports/tsan:suppressions=$root/scripts/tsan.supp"
  # The RT layer's tests and the components' process tests.
  sanitized build-tsan "-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan" "^WARNING: ThreadSanitizer" \
    -R '^(rtm_|properties_test|settings_test|naming_test|manager_test|rtcd_test)|_process_test$' "$@"
fi
"$root/scripts/build.sh"
cd "$root/build"
ctest --output-on-failure -LE 'bench|soak' -j "${TEST_JOBS:-2}" "$@"
