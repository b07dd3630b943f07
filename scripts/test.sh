#!/usr/bin/env bash
# Builds everything and runs every test. SANITIZE=1 builds with ASan+UBSan into build-asan.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [[ "${SANITIZE:-0}" == 1 ]]; then
  export BUILD_DIR=${BUILD_DIR:-$here/build-asan}
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  extra=(-DORV_SANITIZE=ON)
else
  export BUILD_DIR=${BUILD_DIR:-$here/build}
  extra=()
fi
"$here/scripts/build.sh" "${extra[@]}"
cd "$BUILD_DIR"
# Test executables run in parallel; the cases inside one executable run one after another
# (they share loopback addresses and ports).
ctest --output-on-failure -j"${TEST_JOBS:-6}" --timeout 600
