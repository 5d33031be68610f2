#!/bin/bash
# Installs what is needed, builds, starts the servers on loopback and runs every test.
#   scripts/test.sh [--sanitize] [ctest arguments...]
# --sanitize also builds the tree with AddressSanitizer + UBSan (build-asan/) and runs the whole suite
# there, then builds the toolkit with ThreadSanitizer (build-tsan/) and runs the toolkit's tests.
# Extra arguments go to ctest (for example: -R rabbitmq). KV_WERROR=ON treats warnings as errors.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KV_BUILD_DIR:-$ROOT/build}
SANITIZE=0
if [ "${1:-}" = "--sanitize" ]; then SANITIZE=1; shift; fi
JOBS=${KV_TEST_JOBS:-$(nproc)}

"$ROOT/scripts/install.sh"
"$ROOT/scripts/check-code.sh"
t0=$(date +%s)
"$ROOT/scripts/build.sh" -DKV_WERROR="${KV_WERROR:-OFF}"
echo "build: $(( $(date +%s) - t0 )) s"
"$ROOT/scripts/servers.sh" start
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 900 "$@")

if [ "$SANITIZE" = 1 ]; then
  t0=$(date +%s)
  KV_BUILD_DIR="$ROOT/build-asan" "$ROOT/scripts/build.sh" -DKV_SANITIZE=ON -DKV_BENCHMARKS=OFF \
    -DKV_WERROR="${KV_WERROR:-OFF}"
  echo "build (address and undefined-behaviour sanitizers): $(( $(date +%s) - t0 )) s"
  # Leak reports come from libraries' process-lifetime caches (OpenSSL, V8, libcurl) too: leaks are not
  # checked here; use-after-free, overflows and undefined behaviour are.
  (cd "$ROOT/build-asan" && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$JOBS" --timeout 1800 "$@")
  t0=$(date +%s)
  KV_BUILD_DIR="$ROOT/build-tsan" "$ROOT/scripts/build.sh" -DKV_TSAN=ON -DKV_BENCHMARKS=OFF -DKV_DIRS="common/backend"
  echo "build (thread sanitizer, toolkit): $(( $(date +%s) - t0 )) s"
  (cd "$ROOT/build-tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --output-on-failure -j "$JOBS" --timeout 1800 -R '^tools_' "$@")
fi
