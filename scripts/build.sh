#!/usr/bin/env bash
# Installs what is missing and builds the whole tree into build/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
jobs="${JOBS:-$(nproc)}"
cmake -S "$root" -B "$root/build" -G "Unix Makefiles" >/dev/null
cmake --build "$root/build" -j "$jobs"
