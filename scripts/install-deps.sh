#!/usr/bin/env bash
# Installs the Debian 12 packages that building and running the bridge needs, only when some are
# missing. With --test also what the tests need: the browser tests' chromium and node (and the
# pinned driver through `npm ci`), systemd-analyze for the unit's checks, and their tools.
# --bench adds what the benchmarks compare against (nginx, for the API v1 relay bench), installed
# without starting its service: a packaged nginx on port 80 would take the loopback addresses
# that the tests' fake controllers listen on.
set -euo pipefail
bench=0
with_tests=0
for arg in "$@"; do
  case $arg in
    --test) with_tests=1 ;;
    --bench) bench=1 ;;
    *) echo "usage: $0 [--test] [--bench]" >&2; exit 2 ;;
  esac
done

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libsodium-dev libargon2-dev libicu-dev
  libfmt-dev libzip-dev zlib1g-dev libjemalloc-dev
)
if ((with_tests)); then
  packages+=(googletest libgtest-dev libgmock-dev iproute2 procps openssl curl python3 zip systemd chromium)
  # A machine that already has node and npm from another source (whose nodejs package
  # conflicts with Debian's npm) keeps them.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    packages+=(nodejs npm)
  fi
fi

((bench)) && packages+=(nginx)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  # No service of a package starts while it is installed (101: not allowed), unless the machine
  # already decides that itself.
  guard=""
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    guard=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$guard" >/dev/null
    $sudo chmod 755 "$guard"
  fi
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [[ -n $guard ]]; then $sudo rm -f "$guard"; fi
  # Nor does it start on its own later: the benches run their own nginx with their own config.
  if ((bench)) && command -v systemctl >/dev/null && [[ -d /run/systemd/system ]]; then
    $sudo systemctl disable --now nginx >/dev/null 2>&1 || true
  fi
fi

# The browser tests' pinned driver (no browser download: they use the system's chromium).
if ((with_tests)); then
  here=$(cd "$(dirname "$0")/.." && pwd)
  lock=$here/tests/web/package-lock.json
  if [[ -f $lock && ! $here/tests/web/node_modules/.package-lock.json -nt $lock ]]; then
    (cd "$here/tests/web" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
  fi
fi
