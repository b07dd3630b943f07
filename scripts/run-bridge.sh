#!/usr/bin/env bash
# Builds the bridge and starts it in the current directory (conf/, log/ and runtime.json go there).
# Only the executable is built; the build directory keeps its test setting, so the test
# command that shares it still builds every test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$here/build}
BUILD_TARGET=orventis-bridge "$here/scripts/build.sh"
exec "$BUILD_DIR/orventis-bridge" "$@"
