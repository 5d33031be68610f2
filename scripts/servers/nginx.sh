#!/bin/bash
# nginx serving a static folder on loopback (the reference of the HTTP benchmarks).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
NDIR=$STATE/nginx; NWORKERS=${NWORKERS:-8}
case "${1:-start}" in
start)
  prepare_state; mkdir -p "$NDIR/www" "$NDIR/logs" "$NDIR/temp"
  if [ -f "$NDIR/master.pid" ] && kill -0 "$(cat "$NDIR/master.pid")" 2>/dev/null; then
    echo "nginx already up on $KV_NGINX_PORT"; exit 0
  fi
  cat > "$NDIR/nginx.conf" <<CONF
worker_processes $NWORKERS;
daemon off;
pid $NDIR/nginx.pid;
error_log $NDIR/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $NDIR/temp/body; proxy_temp_path $NDIR/temp/proxy; fastcgi_temp_path $NDIR/temp/fcgi;
  uwsgi_temp_path $NDIR/temp/uwsgi; scgi_temp_path $NDIR/temp/scgi;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$KV_NGINX_PORT; root $NDIR/www; default_type application/json; location / { } }
}
CONF
  nginx -c "$NDIR/nginx.conf" -p "$NDIR/" >"$NDIR/logs/stdout.log" 2>&1 </dev/null &
  echo $! > "$NDIR/master.pid"
  wait_until 20 curl -s -o /dev/null "http://127.0.0.1:$KV_NGINX_PORT/"
  echo "nginx ready on $KV_NGINX_PORT (root $NDIR/www)" ;;
stop) [ -f "$NDIR/master.pid" ] && kill -QUIT "$(cat "$NDIR/master.pid")" 2>/dev/null || true ;;
esac
