#!/usr/bin/env bash
# A fresh copy of the checkout: the run command first (stopped once it listens), then the
# test command, then the run command again. The test command must still build and list every
# test; the run command after it must keep them. The copy is built as the calling build is and
# at its path (tests/scripts/fresh_copy.sh), so it compiles little and mostly links; each phase
# prints its time and how many of its compiles came from ccache.
# Usage: fresh_clone_order.sh <source dir> <build dir of the calling test run>
set -euo pipefail
. "$(dirname "$0")/fresh_copy.sh"

if [[ -z ${FRESH_COPY_TMP:-} ]]; then
  src=$(cd "$1" && pwd)
  outer_build=$2
  fresh_copy_dir
  tmp=$FRESH_COPY_DIR
  mkdir "$tmp/clone" "$tmp/run"
  SECONDS=0
  fresh_copy_make "$src" "$tmp/clone"
  echo "copy: $SECONDS s"
  # ctest -N rewrites Testing/Temporary/LastTest.log, the calling run's own log: where a mount
  # namespace can be made, the listing writes into a private folder instead.
  mkdir -p "$outer_build/Testing"
  if unshare -m --propagation private true 2>/dev/null; then
    FRESH_COPY_LISTED=$(unshare -m --propagation private -- bash -c \
      'mount -t tmpfs orv-listing "$0/Testing" && cd "$0" && ctest -N' "$outer_build" | sed -n 's/^Total Tests: //p')
  else
    FRESH_COPY_LISTED=$(cd "$outer_build" && ctest -N | sed -n 's/^Total Tests: //p')
  fi
  fresh_copy_settings "$src" "$outer_build"
  export FRESH_COPY_TMP=$tmp FRESH_COPY_LISTED
  fresh_copy_run "$src" "$tmp/clone" -- bash tests/scripts/fresh_clone_order.sh
  exit
fi

# In the copy.
clone=$FRESH_COPY_AT
build=$FRESH_COPY_BUILD_DIR
tmp=$FRESH_COPY_TMP
bridge=""
trap '[[ -z "$bridge" ]] || { kill "$bridge" 2>/dev/null; wait "$bridge" 2>/dev/null; } || true' EXIT

# phase <name> <command...>: runs one phase with its own ccache statistics log, then prints its
# time up to the end of the configure step and of the build (from the files they write last).
phase() {
  local name=$1 t0=$EPOCHREALTIME
  shift
  export CCACHE_STATSLOG=$tmp/ccache-${name// /-}.log
  "$@"
  local mtimes
  mtimes=$(stat -c %.3Y "$build/CMakeCache.txt" "$build/build.ninja" "$build/.ninja_log" 2>/dev/null | tr '\n' ' ')
  awk -v name="$name" -v t0="$t0" -v t1="$EPOCHREALTIME" -v m="$mtimes" 'BEGIN {
    split(m, t, " "); c = t[1] > t[2] ? t[1] : t[2]; if (c < t0) c = t0; b = t[3] < c ? c : t[3]
    printf "%s: %.0f s (install check and configure %.0f s, build %.0f s, rest %.0f s); ", name, t1 - t0, c - t0, b - c, t1 - b }'
  fresh_copy_hits "$CCACHE_STATSLOG"
  unset CCACHE_STATSLOG
}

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

# One quick test through the test command (the calling run runs them all; this one proves the
# test command builds and runs tests in a copy the run command configured first).
test_once() {
  (cd "$clone" && scripts/test.sh -R '^BridgeProcessTest' >"$tmp/test.log" 2>&1) || {
    echo "test command failed:"; tail -30 "$tmp/test.log"; exit 1; }
  grep -q "tests passed" "$tmp/test.log" || { echo "no test ran:"; tail -20 "$tmp/test.log"; exit 1; }
}

phase "run command" run_once
phase "test command" test_once
# The whole list compared with the calling build's.
theirs=$(cd "$build" && ctest -N | sed -n 's/^Total Tests: //p')
echo "tests listed: fresh copy $theirs, this build $FRESH_COPY_LISTED"
[[ "$theirs" == "$FRESH_COPY_LISTED" && "$theirs" -gt 0 ]]

# The run command after the test command: the copy's build keeps its tests.
phase "run command again" run_once
grep -q "^ORV_BUILD_TESTS:BOOL=ON" "$build/CMakeCache.txt" || { echo "the run command turned the tests off"; exit 1; }
