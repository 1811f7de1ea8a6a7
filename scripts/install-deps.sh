#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the launcher need,
# and the viewer's pinned npm packages (three.js for its page, the browser
# test's driver). Runs apt-get and npm only when something is missing; uses
# sudo for apt-get when not root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  omniorb omniidl omniorb-idl omniorb-nameserver
  libomniorb4-dev libomnithread4-dev libcos4-dev
  libboost-dev libeigen3-dev liblapack-dev libblas-dev nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  liborocos-kdl-dev
  libsqlite3-dev libxml2-dev
  libpng-dev libjpeg62-turbo-dev
  uuid-dev
  python3 python3-matplotlib
  procps
  iproute2 nftables vde-switch vde-wirefilter openssh-client openssh-server
  rt-tests
  libmujoco-dev libapriltag-dev liburdfdom-tools
  nodejs chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing: ${missing[*]}"
  # No service is started by the install (openssh-server's sshd on port 22,
  # say): the tests start their own daemons. Debian's policy-rc.d denies it.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    trap '$SUDO rm -f "$policy"' EXIT
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# Some Node.js builds carry npm, Debian's comes without it.
if ! command -v npm >/dev/null; then
  echo "Installing: npm"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
fi

# The viewer's npm packages, exactly as its package-lock.json pins them.
viewer="$(cd "$(dirname "$0")/.." && pwd)/viewer"
if ! cmp -s "$viewer/package-lock.json" "$viewer/node_modules/.installed-lock.json"; then
  echo "Installing the viewer's npm packages (three.js, playwright-core, pngjs)"
  (cd "$viewer" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$viewer/package-lock.json" "$viewer/node_modules/.installed-lock.json"
fi
