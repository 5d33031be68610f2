#!/bin/bash
# Gateway benchmark: the gateway's proxy and WebSocket tunnel next to an nginx of this script's own
# doing proxy_pass and WebSocket proxying to the same upstream (started by the benchmark on
# KV_GW_BENCH_UPSTREAM_PORT). Needs PostgreSQL (scripts/servers.sh start pg). Each run has a folder and
# ports of its own (free ports claimed for the run unless KV_GW_BENCH_*_PORT are set).
# Usage: scripts/bench-gateway.sh [build-dir] [benchmark options]   (KV_BENCH_SECONDS=5 per run)
#   e.g. scripts/bench-gateway.sh "$PWD/build" --benchmark_filter=WebSocket
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then BUILD=$1; shift; fi
. "$ROOT/scripts/servers/lib.sh"
"$ROOT/scripts/servers.sh" start pg
[ -n "${KV_GW_BENCH_UPSTREAM_PORT:-}" ] || pick_port KV_GW_BENCH_UPSTREAM_PORT
[ -n "${KV_GW_BENCH_NGINX_PORT:-}" ] || pick_port KV_GW_BENCH_NGINX_PORT
export KV_GW_BENCH_UPSTREAM_PORT KV_GW_BENCH_NGINX_PORT
mkdir -p "$BUILD"
NDIR=$(mktemp -d "$BUILD/state-bench-gateway.XXXXXX")
mkdir -p "$NDIR/logs" "$NDIR/temp"
cat > "$NDIR/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $NDIR/nginx.pid;
error_log $NDIR/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $NDIR/temp/body; proxy_temp_path $NDIR/temp/proxy; fastcgi_temp_path $NDIR/temp/fcgi;
  uwsgi_temp_path $NDIR/temp/uwsgi; scgi_temp_path $NDIR/temp/scgi;
  keepalive_requests 1000000;
  upstream bench_up { server 127.0.0.1:$KV_GW_BENCH_UPSTREAM_PORT; keepalive 64; }
  map \$http_upgrade \$connection_upgrade { default upgrade; '' ''; }
  server {
    listen 127.0.0.1:$KV_GW_BENCH_NGINX_PORT;
    location /proxy/up/ {
      proxy_pass http://bench_up/;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection \$connection_upgrade;
      proxy_read_timeout 600s;
    }
  }
}
CONF
nginx -c "$NDIR/nginx.conf" -p "$NDIR/" >"$NDIR/logs/stdout.log" 2>&1 </dev/null &
NGINX_PID=$!
trap 'kill -QUIT $NGINX_PID 2>/dev/null || true; wait $NGINX_PID 2>/dev/null || true; rm -rf "$NDIR"' EXIT
for _ in $(seq 1 50); do
  curl -s -o /dev/null "http://127.0.0.1:$KV_GW_BENCH_NGINX_PORT/" && break
  sleep 0.1
done
cmake --build "$BUILD" --target gateway_bench
"$BUILD/bench/gateway_bench" --benchmark_counters_tabular=true "$@"
