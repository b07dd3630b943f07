#!/usr/bin/env bash
# Installs the Debian 12 packages the bridge and its tests need, only when some are missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libsodium-dev libargon2-dev libicu-dev
  libfmt-dev libzip-dev zlib1g-dev libjemalloc-dev
  googletest libgtest-dev libgmock-dev
  iproute2 procps openssl curl python3 zip
)
# The browser tests drive Debian's chromium through node. A machine that already has node
# and npm from another source (whose nodejs package conflicts with Debian's npm) keeps them.
packages+=(chromium)
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
