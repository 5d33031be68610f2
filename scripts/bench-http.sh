#!/bin/bash
# HTTP engine benchmark: a JSON route of the engine next to nginx serving the same bytes, wrk with 8
# threads against both. Prints the engine's and nginx's requests per second and their ratio.
# Usage: scripts/bench-http.sh [build-dir]   (default: build; KV_BENCH_SECONDS=5 per run)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
. "$ROOT/scripts/servers/ports.sh"
"$ROOT/scripts/servers.sh" start nginx
WWW=$ROOT/build/state/nginx/www
mkdir -p "$WWW/api"
# The exact bytes the benchmark's route answers.
printf '%s' '{"n":42,"name":"bench","ok":true}' > "$WWW/api/info"
cmake --build "$BUILD" --target tools_http_bench
exec "$BUILD/bench/tools_http_bench" --benchmark_counters_tabular=true
