#!/bin/bash
# Configures and builds the whole tree into build/ (Ninja, ccache). Extra arguments go to cmake.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KV_BUILD_DIR:-$ROOT/build}
# Paths inside the checkout are hashed relative to it, so another clone on this machine reuses the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# Depend mode: a compile the cache does not hold is not preprocessed a second time for the cache's key (the
# compiler's dependency list serves instead), which takes about a tenth off the work of a build with an empty cache.
export CCACHE_DEPEND=${CCACHE_DEPEND:-1}
# The three trees the test run builds (normal, AddressSanitizer, ThreadSanitizer) take about 4 GB of cache
# (compressed); the bound keeps two versions of all three warm and leaves the disk to the trees themselves.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
# Precompiled headers (cmake/kv.cmake, KV_PCH): the cache serves a file that starts with one only when it may
# leave __TIME__/__DATE__ and the header's defines aside, and a header built moments before its users is not
# "too new" to cache them.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${KV_BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
cmake --build "$BUILD" -j "${KV_JOBS:-$(nproc)}"
