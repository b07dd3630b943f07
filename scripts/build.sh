#!/usr/bin/env bash
# Configures and builds into BUILD_DIR (default: build). Extra arguments go to CMake;
# BUILD_TARGET builds one target instead of all.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
build_dir=${BUILD_DIR:-$here/build}
# Paths relative to the checkout, so ccache hits across clones.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# Every library reuses one precompiled header: without these ccache caches none of its compiles.
# Added to what the machine's ccache configuration already allows.
if command -v ccache >/dev/null; then
  allowed=$(ccache --get-config sloppiness 2>/dev/null | tr -d ' ')
  export CCACHE_SLOPPINESS="${allowed:+$allowed,}pch_defines,time_macros"
  # A hit hashes every header it includes, the precompiled header (about 300 MB) among them: with
  # the inode cache that is done once per file, not once per compile (0.8 s less per hit).
  [[ -n ${CCACHE_NOINODECACHE+set} ]] || export CCACHE_INODECACHE=1
fi
# ORV_WERROR=1 (CI) makes a warning fail the build; here, so that the run command's compiles
# and the test command's are the same ones for ccache.
werror=()
if [[ -n ${ORV_WERROR:-} ]]; then
  if [[ $ORV_WERROR == 1 ]]; then werror=(-DORV_WERROR=ON); else werror=(-DORV_WERROR=OFF); fi
fi
cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "${werror[@]}" "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
