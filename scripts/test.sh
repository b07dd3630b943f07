#!/usr/bin/env bash
# Builds everything and runs every test. SANITIZE=1 builds with ASan+UBSan into build-asan.
# Extra arguments go to ctest (for example -R <pattern>).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [[ "${SANITIZE:-0}" == 1 ]]; then
  export BUILD_DIR=${BUILD_DIR:-$here/build-asan}
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  extra=(-DORV_SANITIZE=ON)
else
  export BUILD_DIR=${BUILD_DIR:-$here/build}
  extra=(-DORV_SANITIZE=OFF)
fi
"$here/scripts/install-deps.sh" --test
"$here/scripts/build.sh" -DORV_BUILD_TESTS=ON "${extra[@]}"
cd "$BUILD_DIR"
# Test executables run in parallel; the cases inside one executable run one after another
# (they share loopback addresses and ports). No test found is a failure, not a pass.
ctest --output-on-failure --no-tests=error -j"${TEST_JOBS:-6}" --timeout 900 "$@"
