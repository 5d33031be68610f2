#!/bin/bash
# PostgreSQL 15: a private cluster owned by 'postgres', trust authentication on loopback only.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
PGBIN=/usr/lib/postgresql/15/bin
PGDIR=$STATE/pg
up() { pg_isready -q -h 127.0.0.1 -p "$KV_PG_PORT"; }
case "${1:-start}" in
start)
  prepare_state
  if up; then echo "postgres already up on $KV_PG_PORT"; exit 0; fi
  if [ ! -s "$PGDIR/data/PG_VERSION" ]; then
    mkdir -p "$PGDIR" && chown postgres:postgres "$PGDIR"
    su postgres -c "$PGBIN/initdb -D $PGDIR/data -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >$PGDIR/initdb.log 2>&1"
  fi
  su postgres -c "$PGBIN/pg_ctl -D $PGDIR/data -l $PGDIR/server.log -w -t 60 -o '-p $KV_PG_PORT -k $PGDIR -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=400' start >/dev/null"
  wait_until 60 up
  echo "postgres ready on $KV_PG_PORT" ;;
stop) [ -d "$PGDIR/data" ] && su postgres -c "$PGBIN/pg_ctl -D $PGDIR/data -m fast -w stop" >/dev/null || true ;;
esac
