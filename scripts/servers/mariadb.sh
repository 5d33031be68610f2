#!/bin/bash
# MariaDB 10.11 on loopback; root logs in over the socket, tests use the user 'kv' (password 'kv') over TCP.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
MDIR=$STATE/mariadb
sql() { mariadb --no-defaults --socket="$MDIR/mysqld.sock" -uroot "$@"; }
up() { mariadb-admin --no-defaults --socket="$MDIR/mysqld.sock" -uroot ping; }
case "${1:-start}" in
start)
  prepare_state
  if up >/dev/null 2>&1 || mariadb-admin --no-defaults -h127.0.0.1 -P"$KV_MARIADB_PORT" -ukv -pkv ping >/dev/null 2>&1; then
    echo "mariadb already up on $KV_MARIADB_PORT"; exit 0
  fi
  if [ ! -d "$MDIR/data/mysql" ]; then
    mkdir -p "$MDIR" && chown mysql:mysql "$MDIR"
    mariadb-install-db --no-defaults --user=mysql --datadir="$MDIR/data" --auth-root-authentication-method=normal \
        --skip-test-db >"$MDIR/install.log" 2>&1
  fi
  setsid mariadbd --no-defaults --user=mysql --datadir="$MDIR/data" --port="$KV_MARIADB_PORT" --bind-address=127.0.0.1 \
      --socket="$MDIR/mysqld.sock" --pid-file="$MDIR/mysqld.pid" --log-error="$MDIR/error.log" \
      --skip-name-resolve --innodb-flush-log-at-trx-commit=2 --innodb-buffer-pool-size=128M --max-connections=400 \
      </dev/null >/dev/null 2>&1 &
  wait_until 60 up
  sql -e "CREATE USER IF NOT EXISTS 'kv'@'127.0.0.1' IDENTIFIED BY 'kv'; GRANT ALL ON *.* TO 'kv'@'127.0.0.1' WITH GRANT OPTION;"
  echo "mariadb ready on $KV_MARIADB_PORT" ;;
stop) mariadb-admin --no-defaults --socket="$MDIR/mysqld.sock" -uroot shutdown >/dev/null 2>&1 || true ;;
sql) shift; sql "$@" ;;
esac
