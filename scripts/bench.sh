#!/usr/bin/env bash
# Builds the tree and runs every benchmark of the project (CTest label bench),
# one at a time; each prints its figures (median, p99) on its output.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh"
cd "$root/build"
ctest --output-on-failure -V -L bench "$@"
