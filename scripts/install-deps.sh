#!/usr/bin/env bash
# Installs the Debian 12 packages that building and running the bridge needs, only when some are
# missing. With --test also what the tests need: the browser tests' chromium and node (and the
# pinned driver through `npm ci`), systemd-analyze for the unit's checks, and their tools.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libsodium-dev libargon2-dev libicu-dev
  libfmt-dev libzip-dev zlib1g-dev libjemalloc-dev
)
with_tests=0
[[ "${1:-}" == --test ]] && with_tests=1
if ((with_tests)); then
  packages+=(googletest libgtest-dev libgmock-dev iproute2 procps openssl curl python3 zip systemd chromium)
  # A machine that already has node and npm from another source (whose nodejs package
  # conflicts with Debian's npm) keeps them.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    packages+=(nodejs npm)
  fi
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

# The browser tests' pinned driver (no browser download: they use the system's chromium).
if ((with_tests)); then
  here=$(cd "$(dirname "$0")/.." && pwd)
  lock=$here/tests/web/package-lock.json
  if [[ -f $lock && ! $here/tests/web/node_modules/.package-lock.json -nt $lock ]]; then
    (cd "$here/tests/web" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
  fi
fi
