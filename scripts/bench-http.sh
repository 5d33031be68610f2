#!/bin/bash
# HTTP engine benchmark: a JSON route of the engine next to nginx serving the same bytes, wrk with 8
# threads against both. Prints the engine's and nginx's requests per second and their ratio, for
# handlers inline on the I/O threads, in the default mode (on the I/O thread, spare executor threads
# lent while handlers block) and on the plain handler pool. When the manager is in the build, the same
# for GET /api/health-check through the manager's router (KV_BENCH=engine or manager runs one only).
# nginx runs as an instance of its own (own port and folder), stopped at the end, so it never meets
# the shared one. Each run has a state folder and a port of its own (a free port claimed for the run, or
# KV_BENCH_NGINX_PORT), so two runs on one machine never share a reference.
# Usage: scripts/bench-http.sh [build-dir]   (KV_BENCH_SECONDS=5 per run, NWORKERS=8 nginx workers;
# arguments after the build folder go to the benchmark, e.g. --benchmark_filter=64/8/0)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
shift || true
mkdir -p "$BUILD"
STATE=$(mktemp -d "$BUILD/state-bench-http.XXXXXX")
export STATE
. "$ROOT/scripts/servers/lib.sh"
if [ -n "${KV_BENCH_NGINX_PORT:-}" ]; then KV_NGINX_PORT=$KV_BENCH_NGINX_PORT; else pick_port KV_NGINX_PORT; fi
export KV_NGINX_PORT
"$ROOT/scripts/servers/nginx.sh" start
# Stopping nginx is asynchronous: wait for its master to end, so a run started right after this one
# starts an nginx of its own instead of finding this one on its way out.
stop_nginx() {
  local pid
  pid=$(cat "$STATE/nginx/master.pid" 2>/dev/null || true)
  "$ROOT/scripts/servers/nginx.sh" stop
  for _ in $(seq 100); do
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  rm -rf "$STATE"
}
trap stop_nginx EXIT
WWW=$STATE/nginx/www
mkdir -p "$WWW/api"
# The exact bytes the benchmark's route answers.
printf '%s' '{"n":42,"name":"bench","ok":true}' > "$WWW/api/info"
printf '%s' '{"version":"1.7.0.1","success":1}' > "$WWW/api/health-check"
WHICH=${KV_BENCH:-all}
TARGETS=$(cmake --build "$BUILD" --target help 2>/dev/null || true)
if [ "$WHICH" != manager ]; then
  cmake --build "$BUILD" --target tools_http_bench
  "$BUILD/bench/tools_http_bench" --benchmark_counters_tabular=true "$@"
fi
if [ "$WHICH" != engine ] && grep -q '^manager_api_http_bench:' <<<"$TARGETS"; then
  cmake --build "$BUILD" --target manager_api_http_bench
  "$BUILD/bench/manager_api_http_bench" --benchmark_counters_tabular=true
fi
