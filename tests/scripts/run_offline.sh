#!/usr/bin/env bash
# The run command needs only the bridge's own packages: in a fresh copy, with a PATH that has no
# node or npm and in a network namespace with loopback only (no route out), it builds the
# executable and the bridge answers. The copy is built as the calling build is and at its path
# (tests/scripts/fresh_copy.sh); the time and the compiles ccache held are printed.
# Usage: run_offline.sh <source dir> <build dir of the calling test run>
set -euo pipefail
. "$(dirname "$0")/fresh_copy.sh"
src=$(cd "$1" && pwd)
command -v unshare >/dev/null || { echo "skipped: unshare is missing"; exit 77; }
unshare -n true 2>/dev/null || { echo "skipped: no network namespaces here (needs root)"; exit 77; }
fresh_copy_settings "$src" "$2"
fresh_copy_dir
tmp=$FRESH_COPY_DIR
mkdir "$tmp/clone" "$tmp/run" "$tmp/bin"
fresh_copy_make "$src" "$tmp/clone"

# Every program of PATH but the browser tests' tools.
IFS=: read -ra dirs <<<"$PATH"
for d in "${dirs[@]}"; do
  for f in "$d"/*; do
    name=${f##*/}
    case $name in node | nodejs | npm | npx | corepack) continue ;; esac
    [[ -x $f && ! -e $tmp/bin/$name ]] && ln -s "$f" "$tmp/bin/$name"
  done
done

export tmp CCACHE_STATSLOG=$tmp/ccache.log
SECONDS=0
fresh_copy_run "$src" "$tmp/clone" -n -- env PATH="$tmp/bin" bash -euo pipefail -c '
  ip link set lo up
  if ip route get 1.1.1.1 >/dev/null 2>&1; then echo "a route out exists"; exit 1; fi
  command -v node npm && { echo "node or npm is still on PATH"; exit 1; }
  port=18734
  (cd "$tmp/run" && ORVBRIDGEPORT=$port exec "$FRESH_COPY_AT/scripts/run-bridge.sh" >"$tmp/run.log" 2>&1) &
  bridge=$!
  for _ in $(seq 1 1200); do
    curl -s -o /dev/null "http://127.0.0.1:$port/Orventis-Bridge/api/auth/info" && break
    kill -0 "$bridge" 2>/dev/null || { echo "run-bridge.sh ended early:"; tail -20 "$tmp/run.log"; exit 1; }
    sleep 0.5
  done
  curl -sf -o /dev/null "http://127.0.0.1:$port/Orventis-Bridge/api/auth/info" ||
    { echo "the bridge never answered:"; tail -20 "$tmp/run.log"; kill "$bridge"; exit 1; }
  kill "$bridge"; wait "$bridge" 2>/dev/null || true
  echo "the bridge answered offline, without node and npm"
'
echo "run command: $SECONDS s; $(fresh_copy_hits "$CCACHE_STATSLOG")"
