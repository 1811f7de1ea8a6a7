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
  # Any report fails the test that caused it; the broker library's own
  # process-lifetime allocations are not reported as leaks.
  export ASAN_OPTIONS="abort_on_error=0:detect_stack_use_after_return=0:strict_init_order=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$root/scripts/sanitize.supp:print_suppressions=0"
  cd "$root/build-sanitize"
  exec ctest --output-on-failure -LE 'bench|soak' -j "${TEST_JOBS:-2}" --timeout 600 "$@"
fi
"$root/scripts/build.sh"
cd "$root/build"
ctest --output-on-failure -LE 'bench|soak' -j "${TEST_JOBS:-2}" "$@"
