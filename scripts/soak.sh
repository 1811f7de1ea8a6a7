#!/usr/bin/env bash
# Builds the tree and runs the long fault and soak tests (CTest label soak):
# robot restart, naming service restart, a faulty peer at 1 kHz, the
# 10-minute memory soak, and the closed-loop and browser tests ten times each
# beside every core busy and two more systems. Takes about 40 minutes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh"
cd "$root/build"
ctest --output-on-failure -L soak "$@"
