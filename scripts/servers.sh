#!/bin/bash
# scripts/servers.sh start|stop [NAME...]: starts (in parallel) or stops the servers the tests and the run
# command use, on loopback, with their data under build/state. Names: pg redis rabbit mariadb clickhouse slapd nginx.
# With no names: every server.
set -uo pipefail
DIR=$(cd "$(dirname "$0")/servers" && pwd)
. "$DIR/lib.sh"
cmd=${1:-start}; shift || true
names=("$@"); [ ${#names[@]} -gt 0 ] || names=(rabbit pg redis mariadb clickhouse slapd)
mkdir -p "$STATE"
case "$cmd" in
start)
  pids=(); for s in "${names[@]}"; do ( "$DIR/$s.sh" start > "$STATE/$s.start.log" 2>&1 ) & pids+=($!); done
  rc=0; i=0
  for p in "${pids[@]}"; do
    if ! wait "$p"; then rc=1; echo "servers: ${names[$i]} failed to start:"; sed 's/^/  /' "$STATE/${names[$i]}.start.log"; fi
    i=$((i+1))
  done
  for s in "${names[@]}"; do cat "$STATE/$s.start.log"; done
  exit $rc ;;
stop) for s in "${names[@]}"; do "$DIR/$s.sh" stop || true; done ;;
*) echo "usage: $0 start|stop [NAME...]" >&2; exit 2 ;;
esac
