#!/usr/bin/env bash
# The test command: installs, builds and runs every test with CTest.
# Integration tests start their own naming service on a free loopback port.
# Benchmarks and soaks are not part of this run (see scripts/bench.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh"
cd "$root/build"
ctest --output-on-failure -LE 'bench|soak' -j "${TEST_JOBS:-2}" "$@"
