#!/usr/bin/env bash
# `cmake --install` into a temporary DESTDIR gives the service layout: the bundle (executable,
# update script, unit copy) in the program directory, the unit systemd reads, the service user's
# sysusers.d file, and the settings file 0600, kept when installing again. With "unit" as first
# argument it also runs `systemd-analyze verify` and `security --offline` on the installed unit
# (exit 77, skipped, where systemd-analyze is missing).
# Usage: install_layout.sh layout|unit <build dir> <bin dir> <unit dir> <sysusers dir> <settings file>
set -euo pipefail
mode=$1 build=$2 bindir=$3 unitdir=$4 sysusersdir=$5 envfile=$6
if [[ $mode == unit ]] && ! command -v systemd-analyze >/dev/null; then
  echo "skipped: systemd-analyze is missing (Debian package systemd, installed by scripts/install-deps.sh --test)"
  exit 77
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root cmake --install "$build" >/dev/null

fail() { echo "FAIL: $*"; exit 1; }
expect_mode() {  # <mode> <path>
  [[ -f $root$2 ]] || fail "$2 is not installed"
  [[ $(stat -c %a "$root$2") == "$1" ]] || fail "$2 has mode $(stat -c %a "$root$2"), expected $1"
}

if [[ $mode == layout ]]; then
  expect_mode 755 "$bindir/orventis-bridge"
  expect_mode 755 "$bindir/self-update.sh"
  expect_mode 644 "$bindir/orventis-bridge.service"
  expect_mode 644 "$unitdir/orventis-bridge.service"
  expect_mode 644 "$sysusersdir/orventis-bridge.conf"
  expect_mode 600 "$envfile"
  cmp -s "$root$bindir/orventis-bridge.service" "$root$unitdir/orventis-bridge.service" || fail "the two units differ"
  cmp -s "$root$bindir/orventis-bridge" "$build/orventis-bridge" || fail "the installed executable is not the built one"
  unit=$root$unitdir/orventis-bridge.service
  for line in "ExecStart=$bindir/orventis-bridge" "ReadWritePaths=$bindir" "EnvironmentFile=-$envfile" \
              "User=orventis-bridge" "StateDirectory=orventis-bridge" "WorkingDirectory=%S/orventis-bridge"; do
    grep -qxF "$line" "$unit" || fail "the unit lacks the line $line"
  done
  grep -q '^u orventis-bridge ' "$root$sysusersdir/orventis-bridge.conf" || fail "sysusers.d names no user orventis-bridge"
  # A second install keeps the administrator's settings (and their mode).
  echo "ORVBRIDGE_OTA_PASSWORD=kept" >> "$root$envfile"
  DESTDIR=$root cmake --install "$build" >/dev/null
  grep -qx "ORVBRIDGE_OTA_PASSWORD=kept" "$root$envfile" || fail "a second install replaced the settings file"
  expect_mode 600 "$envfile"
  echo "layout as expected under $bindir, $unitdir, $sysusersdir, $envfile"
  exit 0
fi

# verify resolves the default dependencies (sysinit.target, ...) inside the root: give it the
# system's own units there.
mkdir -p "$root/usr/lib/systemd"
cp -a /usr/lib/systemd/system "$root/usr/lib/systemd/"
out=$(systemd-analyze verify --root="$root" orventis-bridge.service 2>&1) || fail "verify: $out"
[[ -z $out ]] || fail "verify is not clean: $out"
security=$(systemd-analyze security --offline=yes --root="$root" --threshold=25 orventis-bridge.service 2>&1) ||
  fail "security exposure above 2.5: $(tail -1 <<<"$security")"
echo "verify clean; $(grep 'Overall exposure' <<<"$security")"
