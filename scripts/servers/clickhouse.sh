#!/bin/bash
# ClickHouse 18.16 with a private copy of Debian's configuration, loopback only.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
CHDIR=$STATE/clickhouse
up() { curl -sf "http://127.0.0.1:$KV_CLICKHOUSE_HTTP_PORT/ping"; }
case "${1:-start}" in
start)
  prepare_state; mkdir -p "$CHDIR/log" "$CHDIR/data"
  if up >/dev/null 2>&1; then echo "clickhouse already up on $KV_CLICKHOUSE_HTTP_PORT"; exit 0; fi
  sed -e "s#/var/log/clickhouse-server/#$CHDIR/log/#g" -e "s#/var/lib/clickhouse/#$CHDIR/data/#g" \
      -e "s#<http_port>8123#<http_port>$KV_CLICKHOUSE_HTTP_PORT#" -e "s#<tcp_port>9000#<tcp_port>$KV_CLICKHOUSE_TCP_PORT#" \
      -e "s#<interserver_http_port>9009#<interserver_http_port>$KV_CLICKHOUSE_IS_PORT#" -e 's#<listen_host>::1</listen_host>##' \
      /etc/clickhouse-server/config.xml > "$CHDIR/config.xml"
  cp /etc/clickhouse-server/users.xml "$CHDIR/users.xml"
  setsid /usr/sbin/clickhouse-server --config-file="$CHDIR/config.xml" >"$CHDIR/log/stdout.log" 2>&1 </dev/null &
  echo $! > "$CHDIR/server.pid"
  wait_until 60 up
  echo "clickhouse ready on $KV_CLICKHOUSE_HTTP_PORT" ;;
stop)
  [ -f "$CHDIR/server.pid" ] || exit 0
  P=$(cat "$CHDIR/server.pid"); kill "$P" 2>/dev/null || exit 0
  for _ in $(seq 100); do kill -0 "$P" 2>/dev/null || exit 0; sleep 0.1; done ;;
esac
