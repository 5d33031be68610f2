#!/bin/bash
# Redis 7 on loopback, no persistence.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
RDIR=$STATE/redis
up() { redis-cli -p "$KV_REDIS_PORT" ping | grep -q PONG; }
case "${1:-start}" in
start)
  prepare_state; mkdir -p "$RDIR"
  if up; then echo "redis already up on $KV_REDIS_PORT"; exit 0; fi
  redis-server --port "$KV_REDIS_PORT" --bind 127.0.0.1 --dir "$RDIR" --save '' --appendonly no \
      --databases 64 --daemonize yes --pidfile "$RDIR/redis.pid" --logfile "$RDIR/redis.log"
  wait_until 30 up
  echo "redis ready on $KV_REDIS_PORT" ;;
stop) redis-cli -p "$KV_REDIS_PORT" shutdown nosave >/dev/null 2>&1 || true ;;
esac
