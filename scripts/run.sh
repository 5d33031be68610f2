#!/bin/bash
# Installs what is needed, builds, starts the servers on loopback and runs the manager against them in the
# foreground: its metadata database is migrated to the current schema, then `manager run` serves
# (GET http://127.0.0.1:6001/api/health-check). Extra arguments replace the command, e.g.
# scripts/run.sh echo. Ctrl-C stops it.
#
# The manager's secret_key and the default user's password are generated once into build/run/secrets.env
# (mode 0600) and read from there on every later run; they are never printed.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KV_BUILD_DIR:-$ROOT/build}
"$ROOT/scripts/install.sh"
"$ROOT/scripts/build.sh"
"$ROOT/scripts/servers.sh" start
. "$ROOT/scripts/servers/ports.sh"

DB=${KV_MANAGER_DB:-kestrovane}
if ! psql -h 127.0.0.1 -p "$KV_PG_PORT" -U postgres -Atc "SELECT 1 FROM pg_database WHERE datname = '$DB'" | grep -q 1; then
  createdb -h 127.0.0.1 -p "$KV_PG_PORT" -U postgres "$DB"
fi
export KESTROVANE_CORE_STRUCT_DB_DSN=${KESTROVANE_CORE_STRUCT_DB_DSN:-"host=127.0.0.1 port=$KV_PG_PORT user=postgres dbname=$DB"}
export KESTROVANE_CORE_REDIS_PORT=${KESTROVANE_CORE_REDIS_PORT:-$KV_REDIS_PORT}
export KESTROVANE_CORE_RABBIT_MQ_PORT=${KESTROVANE_CORE_RABBIT_MQ_PORT:-$KV_RABBIT_PORT}
export KESTROVANE_CORE_RABBIT_MQ_USER=${KESTROVANE_CORE_RABBIT_MQ_USER:-guest}
export KESTROVANE_CORE_RABBIT_MQ_PASSWORD=${KESTROVANE_CORE_RABBIT_MQ_PASSWORD:-guest}
# Working folders and log files of a local run stay inside the build.
RUN=$BUILD/run
mkdir -p "$RUN"
export KESTROVANE_CORE_PLUGINS_PATH=${KESTROVANE_CORE_PLUGINS_PATH:-$RUN/plugins}
export KESTROVANE_CORE_STORAGE_PATH=${KESTROVANE_CORE_STORAGE_PATH:-$RUN/storage}
export KESTROVANE_CORE_TMP_STORAGE_PATH=${KESTROVANE_CORE_TMP_STORAGE_PATH:-$RUN/storage/tmp}
export KESTROVANE_CORE_ASSETS_STATIC_PATH=${KESTROVANE_CORE_ASSETS_STATIC_PATH:-$RUN/assets/}
export KESTROVANE_CORE_RPC_SOCKET_PATH=${KESTROVANE_CORE_RPC_SOCKET_PATH:-$RUN/sockets/}
export KESTROVANE_CORE_PLUGIN_SOCKET_PATH=${KESTROVANE_CORE_PLUGIN_SOCKET_PATH:-$RUN/sockets/}
export KESTROVANE_CORE_LOG_FILE=${KESTROVANE_CORE_LOG_FILE:-$RUN/manager.log}
export KESTROVANE_CORE_SYSTEM_LOG_FILE=${KESTROVANE_CORE_SYSTEM_LOG_FILE:-$RUN/manager-system.log}

# Generated secrets, kept private to this user.
SECRETS=$RUN/secrets.env
if [ ! -s "$SECRETS" ]; then
  (umask 077
   printf 'KESTROVANE_CORE_SECRET_KEY=%s\nKESTROVANE_CORE_DEFAULT_USER_PASSWORD=%s\n' \
     "$(head -c 48 /dev/urandom | base64 | tr -d '\n/+=')" "$(head -c 18 /dev/urandom | base64 | tr -d '\n/+=')" \
     > "$SECRETS")
fi
chmod 600 "$SECRETS"
set -a
. "$SECRETS"
set +a

"$BUILD/bin/manager" migrate
if [ $# -eq 0 ]; then set -- run; fi
exec "$BUILD/bin/manager" "$@"
