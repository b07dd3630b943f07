#!/usr/bin/env bash
# Builds the bridge and starts it in the current directory (conf/, log/ and runtime.json go there).
# Needs only the bridge's own packages: no test tools, no network once they are installed.
# Only the executable is built. A new build directory gets the tests off (configuring them needs
# the test tools); an existing one keeps its setting, so the test command that shares it still
# builds every test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$here/build}
tests=()
[[ -f $BUILD_DIR/CMakeCache.txt ]] || tests=(-DORV_BUILD_TESTS=OFF)
BUILD_TARGET=orventis-bridge "$here/scripts/build.sh" "${tests[@]}"
exec "$BUILD_DIR/orventis-bridge" "$@"
