#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the launcher need.
# Runs apt-get only when something is missing; uses sudo when not root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  omniorb omniidl omniorb-idl omniorb-nameserver
  libomniorb4-dev libomnithread4-dev libcos4-dev
  libboost-dev libeigen3-dev liblapack-dev libblas-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  liborocos-kdl-dev
  libsqlite3-dev
  uuid-dev
  python3 python3-matplotlib
  procps
  iproute2 nftables vde-switch vde-wirefilter
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
