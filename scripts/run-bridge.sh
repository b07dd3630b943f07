#!/usr/bin/env bash
# Builds the bridge and starts it in the current directory (conf/, log/ and runtime.json go there).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$here/build} "$here/scripts/build.sh" -DORV_BUILD_TESTS=OFF
exec "${BUILD_DIR:-$here/build}/orventis-bridge" "$@"
