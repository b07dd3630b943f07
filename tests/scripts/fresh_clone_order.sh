#!/usr/bin/env bash
# A fresh copy of the checkout: the run command first (stopped once it listens), then the
# test command, then the run command again. The test command must still build and list every
# test; the run command after it must keep them.
# Where a mount namespace can be made, the copy takes the checkout's path in one of its own:
# at the same path its compiles are those the calling build has just made, which ccache holds,
# so the copy links instead of compiling the whole project again.
# Usage: fresh_clone_order.sh <source dir> <build dir of the calling test run>
set -euo pipefail
# The calling test run exports its own build settings; a fresh checkout has none.
unset BUILD_DIR BUILD_TARGET SANITIZE CCACHE_BASEDIR ASAN_OPTIONS UBSAN_OPTIONS

if [[ -z ${FRESH_COPY_TMP:-} ]]; then
  src=$(cd "$1" && pwd)
  outer_build=$2
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  mkdir "$tmp/clone" "$tmp/run"
  # What a clone would hold: tracked and new files, no build output.
  (cd "$src" && git ls-files -co --exclude-standard -z | tar --null -T - -cf -) | tar -xf - -C "$tmp/clone"
  FRESH_COPY_LISTED=$(cd "$outer_build" && ctest -N | sed -n 's/^Total Tests: //p')
  export FRESH_COPY_TMP=$tmp FRESH_COPY_LISTED
  if unshare -m --propagation private true 2>/dev/null; then
    unshare -m --propagation private -- bash -c \
      'mount --bind "$FRESH_COPY_TMP/clone" "$1" && cd "$1" && exec bash "$1/tests/scripts/fresh_clone_order.sh" "$1"' _ "$src"
  else
    bash "$tmp/clone/tests/scripts/fresh_clone_order.sh" "$tmp/clone"
  fi
  exit
fi

# In the copy, which lies at $1.
clone=$1
tmp=$FRESH_COPY_TMP
bridge=""
trap '[[ -z "$bridge" ]] || { kill "$bridge" 2>/dev/null; wait "$bridge" 2>/dev/null; } || true' EXIT

# The run command, stopped once the bridge listens.
run_once() {
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  (cd "$tmp/run" && ORVBRIDGEPORT=$port ORVBRIDGE_LAUNCH_MODE=console exec "$clone/scripts/run-bridge.sh" \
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
}

run_once

# One quick test through the test command, then the whole list compared with the calling build's.
(cd "$clone" && scripts/test.sh -R '^BridgeProcessTest' >"$tmp/test.log" 2>&1) || {
  echo "test command failed:"; tail -30 "$tmp/test.log"; exit 1; }
grep -q "tests passed" "$tmp/test.log" || { echo "no test ran:"; tail -20 "$tmp/test.log"; exit 1; }
theirs=$(cd "$clone/build" && ctest -N | sed -n 's/^Total Tests: //p')
echo "tests listed: fresh copy $theirs, this build $FRESH_COPY_LISTED"
[[ "$theirs" == "$FRESH_COPY_LISTED" && "$theirs" -gt 0 ]]

# The run command after the test command: the copy's build keeps its tests.
run_once
grep -q "^ORV_BUILD_TESTS:BOOL=ON" "$clone/build/CMakeCache.txt" || { echo "the run command turned the tests off"; exit 1; }
