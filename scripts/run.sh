#!/usr/bin/env bash
# Runs the whole system on the simulated robot with the operator console:
# installs and builds what is missing (scripts/build.sh), then starts every
# process from launcher/local.deploy. Arguments go to launcher/launch.py
# (for example --naming 127.0.0.1:2900 or --deploy my.deploy).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$root/build"
echo "Building (output in build/build.log) ..."
if ! "$root/scripts/build.sh" >"$root/build/build.log" 2>&1; then
  tail -n 20 "$root/build/build.log"
  echo "The build failed; see build/build.log"
  exit 1
fi
exec /usr/bin/python3 "$root/launcher/launch.py" --build "$root/build" "$@"
