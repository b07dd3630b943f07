# Sourced by the checks that run the README's commands in a fresh copy of the checkout.
# The copy is built with the settings of the calling build and, where a mount namespace can be
# made, at the checkout's own path: then every compile of the copy is one the calling build has
# just made, which ccache holds (the precompiled header, the include paths and the debug
# information name absolute paths, and -Werror is part of every command line).

# fresh_copy_dir: makes the folder of this run's copy (FRESH_COPY_DIR), removed when the script
# ends, interrupted or not. A copy and its build take 1-2 GB, so copies that a killed run left
# behind (its owner gone) are removed first.
fresh_copy_dir() {
  local d owner
  for d in "${TMPDIR:-/tmp}"/orv-fresh-copy.*; do
    owner=$(cat "$d/owner" 2>/dev/null) || continue
    if ! kill -0 "$owner" 2>/dev/null; then rm -rf "$d"; fi
  done
  FRESH_COPY_DIR=$(mktemp -d "${TMPDIR:-/tmp}/orv-fresh-copy.XXXXXX")
  echo $$ >"$FRESH_COPY_DIR/owner"
  trap 'rm -rf "$FRESH_COPY_DIR"' EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# fresh_copy_make <checkout> <dir>: what a clone would hold, tracked and new files, no build output.
fresh_copy_make() {
  (cd "$1" && git ls-files -co --exclude-standard -z | tar --null -T - -cf -) | tar -xf - -C "$2"
}

# fresh_copy_settings <checkout> <calling build dir>: exports what scripts/build.sh reads, as the
# calling build was configured (its build type and warnings as errors), whatever the caller's own
# environment says; FRESH_COPY_BUILD is the calling build's folder relative to the checkout when it
# lies inside (the copy builds there too), else the commands' default.
fresh_copy_settings() {
  local checkout=$1 build=$2
  unset BUILD_DIR BUILD_TARGET SANITIZE CCACHE_BASEDIR ASAN_OPTIONS UBSAN_OPTIONS ORV_WERROR BUILD_TYPE
  export FRESH_COPY_BUILD=build
  build=$(cd "$build" && pwd)
  local cache=$build/CMakeCache.txt
  [[ -f $cache ]] || return 0
  local type
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cache")
  [[ -z $type ]] || export BUILD_TYPE=$type
  if grep -qiE '^ORV_WERROR:BOOL=(ON|TRUE|YES|1)$' "$cache"; then export ORV_WERROR=1; else export ORV_WERROR=0; fi
  if [[ $build == "$checkout"/* ]]; then FRESH_COPY_BUILD=${build#"$checkout"/}; fi
}

# fresh_copy_run <checkout> <copy> [unshare options] -- <command...>: runs the command in the copy
# (FRESH_COPY_AT names where it lies, FRESH_COPY_BUILD_DIR its build folder), at the checkout's path
# in a private mount namespace where one can be made, else where the copy is. The checkout and
# its build stay untouched either way.
fresh_copy_run() {
  local checkout=$1 copy=$2 opts=()
  shift 2
  while [[ $1 != -- ]]; do opts+=("$1"); shift; done
  shift
  local at=$copy
  unshare -m "${opts[@]}" --propagation private true 2>/dev/null && at=$checkout
  export FRESH_COPY_AT=$at FRESH_COPY_BUILD_DIR=$at/${FRESH_COPY_BUILD:-build}
  # The commands' own default needs no setting.
  [[ ${FRESH_COPY_BUILD:-build} == build ]] || export BUILD_DIR=$FRESH_COPY_BUILD_DIR
  if [[ $at == "$checkout" ]]; then
    unshare -m "${opts[@]}" --propagation private -- \
      bash -c 'mount --bind "$0" "$FRESH_COPY_AT" && cd "$FRESH_COPY_AT" && exec "$@"' "$copy" "$@"
  elif ((${#opts[@]})); then
    (cd "$copy" && exec unshare "${opts[@]}" -- "$@")
  else
    (cd "$copy" && exec "$@")
  fi
}

# fresh_copy_hits <ccache stats log>: how many compiles of a phase came from the cache, and which
# did not (the log CCACHE_STATSLOG wrote while the phase ran; the shared counters stay as they are).
fresh_copy_hits() {
  [[ -s $1 ]] || { echo "ccache: no compile"; return 0; }
  awk '/^# / { file = substr($0, 3); n++ }
       /^(direct|preprocessed)_cache_hit$/ { hits++ }
       /^cache_miss$/ { missed = missed " " file }
       END { printf "ccache: %d of %d compiles from the cache%s\n", hits, n, missed ? "; missed:" missed : "" }' "$1"
}
