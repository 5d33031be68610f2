#!/bin/bash
# Installs what is needed, builds, starts the servers on loopback and runs every test.
#   scripts/test.sh [--sanitize] [ctest arguments...]
# --sanitize also builds the whole tree with AddressSanitizer + UBSan (build-asan/) and runs the whole
# suite there, then builds the whole tree with ThreadSanitizer (build-tsan/) and runs the whole suite there.
# Each sanitizer build runs in the background (at a lower priority) while the tests before it run, since
# the tests mostly wait on servers. Any sanitizer report fails the test run. Extra arguments go to every
# ctest run (for example: -R rabbitmq). KV_WERROR=ON treats warnings as errors; KV_TEST_JOBS sets ctest's
# parallelism. KV_PRUNE_TREES=1 removes each tree's build outputs once its suite has run (the servers' state
# and unpacked packages under build/ stay), so that at most two trees are on the disk at once.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KV_BUILD_DIR:-$ROOT/build}
SUPP=$ROOT/scripts/sanitizers
SANITIZE=0
if [ "${1:-}" = "--sanitize" ]; then SANITIZE=1; shift; fi
JOBS=${KV_TEST_JOBS:-$(nproc)}
WERROR=${KV_WERROR:-OFF}
T_START=$(date +%s)
stage() { echo "test.sh: $1: $(( $(date +%s) - $2 )) s (total $(( $(date +%s) - T_START )) s)"; }
FAILED=()
PRUNE=${KV_PRUNE_TREES:-0}
# prune DIR: removes what the build in DIR made (objects, libraries, programs) when KV_PRUNE_TREES=1.
prune() {
  if [ "$PRUNE" = 1 ]; then
    ninja -C "$1" -t clean >/dev/null
    echo "test.sh: removed the build outputs of $1 ($(df -h --output=avail "$1" | tail -1 | tr -d ' ') free)"
  fi
}

# A background build runs in its own process group, ended with the script whatever way it ends.
BG_PID=
trap '[ -z "$BG_PID" ] || kill -- -"$BG_PID" 2>/dev/null || true' EXIT
# bg_build NAME LOG BUILD_DIR CMAKE_ARGS...: starts scripts/build.sh for BUILD_DIR in the background.
bg_build() {
  local name=$1 log=$2 dir=$3; shift 3
  BG_NAME=$name BG_LOG=$log BG_T0=$(date +%s)
  mkdir -p "$dir"
  KV_BUILD_DIR="$dir" setsid nice -n 10 "$ROOT/scripts/build.sh" "$@" > "$log" 2>&1 &
  BG_PID=$!
}
# bg_wait: waits for the background build; a failed build shows its log's end and stops the script.
bg_wait() {
  local rc=0
  wait "$BG_PID" || rc=$?
  BG_PID=
  if [ "$rc" != 0 ]; then
    tail -n 200 "$BG_LOG"
    echo "test.sh: $BG_NAME failed (log: $BG_LOG)"
    exit 1
  fi
  stage "$BG_NAME" "$BG_T0"
}

# sanitized_ctest DIR ENV... -- CTEST_ARGS...: runs ctest in DIR with the sanitizer options given. Reports go
# to files under DIR/sanitizer-reports, so that a report in a child process the tests start (a service, a
# plug-in) is seen even where the test reads that process's output itself; any report fails the stage.
sanitized_ctest() {
  local dir=$1; shift
  local envs=(); while [ "$1" != "--" ]; do envs+=("$1"); shift; done; shift
  rm -rf "$dir/sanitizer-reports"; mkdir -p "$dir/sanitizer-reports"
  local rc=0
  (cd "$dir" && env "${envs[@]}" ctest --output-on-failure -j "$JOBS" --timeout 1800 "$@") || rc=$?
  if [ -n "$(ls -A "$dir/sanitizer-reports")" ]; then
    for f in "$dir"/sanitizer-reports/*; do echo "== $f"; cat "$f"; done
    echo "test.sh: sanitizer reports in $dir/sanitizer-reports"
    rc=1
  fi
  return $rc
}

"$ROOT/scripts/install.sh"
"$ROOT/scripts/check-code.sh"
"$ROOT/scripts/format.sh" --check
# -DKV_DIRS= : every directory, whatever a narrower build left in the cache.
t0=$(date +%s)
"$ROOT/scripts/build.sh" -DKV_DIRS= -DKV_WERROR="$WERROR"
stage build "$t0"
"$ROOT/scripts/servers.sh" start

# AddressSanitizer + UBSan over the whole tree, built while the normal suite runs.
if [ "$SANITIZE" = 1 ]; then
  bg_build "build (address and undefined-behaviour sanitizers)" "$ROOT/build-asan/build.log" "$ROOT/build-asan" \
    -DKV_DIRS= -DKV_SANITIZE=ON -DKV_BENCHMARKS=OFF -DKV_SHARED_LIBS=ON -DKV_WERROR="$WERROR"
fi
t0=$(date +%s)
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 900 "$@") || FAILED+=("the normal build")
stage tests "$t0"

if [ "$SANITIZE" = 1 ]; then
  prune "$BUILD"
  bg_wait
  # ThreadSanitizer over the whole tree (the toolkit, the services and the plug-ins), built while the
  # AddressSanitizer suite runs.
  bg_build "build (thread sanitizer)" "$ROOT/build-tsan/build.log" "$ROOT/build-tsan" \
    -DKV_DIRS= -DKV_TSAN=ON -DKV_BENCHMARKS=OFF -DKV_SHARED_LIBS=ON -DKV_WERROR="$WERROR"
  # Leak reports come from libraries' process-lifetime caches (OpenSSL, V8, libcurl) too: leaks are not
  # checked here; use-after-free, overflows and undefined behaviour are. Child processes the tests start
  # (services, plug-ins) inherit the options.
  t0=$(date +%s)
  R=$ROOT/build-asan/sanitizer-reports
  sanitized_ctest "$ROOT/build-asan" \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:disable_coredump=1:log_path=$R/asan${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$R/ubsan:suppressions=$SUPP/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
    -- "$@" || FAILED+=("address and undefined-behaviour sanitizers")
  stage "tests (address and undefined-behaviour sanitizers)" "$t0"
  prune "$ROOT/build-asan"

  bg_wait
  t0=$(date +%s)
  R=$ROOT/build-tsan/sanitizer-reports
  sanitized_ctest "$ROOT/build-tsan" \
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$R/tsan:suppressions=$SUPP/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}" \
    -- "$@" || FAILED+=("thread sanitizer")
  stage "tests (thread sanitizer)" "$t0"
fi

if [ ${#FAILED[@]} -gt 0 ]; then
  printf 'test.sh: tests failed in: %s\n' "${FAILED[@]}"
  exit 1
fi
