#!/usr/bin/env bash
# A fresh copy of the checkout: the run command first (stopped once it listens), then the
# test command. The test command must still build and list every test.
# Usage: fresh_clone_order.sh <source dir> <build dir of the calling test run>
set -euo pipefail
src=$1
outer_build=$2
# The calling test run exports its own build settings; a fresh checkout has none.
unset BUILD_DIR BUILD_TARGET SANITIZE CCACHE_BASEDIR ASAN_OPTIONS UBSAN_OPTIONS
tmp=$(mktemp -d)
bridge=""
cleanup() {
  [[ -n "$bridge" ]] && kill "$bridge" 2>/dev/null && wait "$bridge" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# What a clone would hold: tracked and new files, no build output.
mkdir "$tmp/clone" "$tmp/run"
(cd "$src" && git ls-files -co --exclude-standard -z | tar --null -T - -cf -) | tar -xf - -C "$tmp/clone"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$tmp/run" && ORVBRIDGEPORT=$port ORVBRIDGE_LAUNCH_MODE=console exec "$tmp/clone/scripts/run-bridge.sh" \
   >"$tmp/run.log" 2>&1) &
bridge=$!
for _ in $(seq 1 1200); do
  if curl -s -o /dev/null "http://127.0.0.1:$port/Orventis-Bridge/api/auth/info"; then break; fi
  kill -0 "$bridge" 2>/dev/null || { echo "run-bridge.sh ended early:"; tail -20 "$tmp/run.log"; exit 1; }
  sleep 0.5
done
curl -sf -o /dev/null "http://127.0.0.1:$port/Orventis-Bridge/api/auth/info" || { echo "bridge never listened"; exit 1; }
kill "$bridge"; wait "$bridge" 2>/dev/null || true
bridge=""

# One quick test through the test command, then the whole list compared with ours.
(cd "$tmp/clone" && scripts/test.sh -R '^BridgeProcessTest' >"$tmp/test.log" 2>&1) || {
  echo "test command failed:"; tail -30 "$tmp/test.log"; exit 1; }
grep -q "tests passed" "$tmp/test.log" || { echo "no test ran:"; tail -20 "$tmp/test.log"; exit 1; }
theirs=$(cd "$tmp/clone/build" && ctest -N | sed -n 's/^Total Tests: //p')
ours=$(cd "$outer_build" && ctest -N | sed -n 's/^Total Tests: //p')
echo "tests listed: fresh copy $theirs, this build $ours"
[[ "$theirs" == "$ours" && "$theirs" -gt 0 ]]
