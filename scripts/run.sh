#!/bin/bash
# scripts/run.sh: installs what is needed, builds, starts the servers on loopback and brings up the whole
# system in the foreground, in dependency order: each service's metadata database is made and migrated, then
# the gateway, manager, dashboard, logkeeper, notifications, datashaper and renderer start, each configured for the
# local servers and registered with the gateway. The gateway (http://127.0.0.1:6003) is the one address a
# user opens. Ctrl-C or SIGTERM stops the services in reverse order; a service that ends by itself brings
# the others down and the script exits non-zero naming it.
#
# scripts/run.sh SERVICE COMMAND [ARGS...] runs one command of one service with the same settings
# (scripts/run.sh manager echo, scripts/run.sh gateway migrate --down --version 1.0.0); a first argument that is no
# service name is the manager's command (scripts/run.sh echo).
#
# The secrets (the module token the services share with the gateway, the manager's secret key, data-source
# field key and admin password) are generated once into <run folder>/secrets.env (mode 0600) and read from
# there on every later run; they are never printed.
#
# Switches (environment):
#   KV_RUN_DIR          run folder: logs, storage, sockets, secrets, lock (default build/run)
#   KV_RUN_SKIP_BUILD=1 use the binaries of the current build: no install, no build
#   KV_RUN_DB_PREFIX    prefix of the metadata databases (default kestrovane: kestrovane, kestrovane_gateway, ...)
#   KV_RUN_SAMPLE_DB    the sample database (default sample)
#   KV_RUN_PORT_GATEWAY, _MANAGER, _DASHBOARD, _LOGKEEPER, _NOTIFICATIONS, _DATASHAPER, _RENDERER, _CHROMEDRIVER
#   KV_RUN_SCRIPT_PORTS first-last ports of datashaper's script daemons (default 5000-6000)
#   KV_RUN_RABBIT_VHOST the broker's virtual host (default: the broker's own)
#   KV_RUN_REDIS_DBS    four Redis databases: manager cache, manager sessions, logkeeper, dashboard (default "0 1 3 2");
#                       while the system runs they are locked against the test support (key kv:test:redis-db:<n>
#                       in database 0, refreshed while it runs); a database locked by another holder is refused
#   KV_RUN_REDIS_LOCK_TOKEN a lock value already held by the caller for these databases (a test that hands its
#                       own databases to the run): such keys count as the run's own and are left to their holder
#   KV_RUN_STOP_SECONDS bound of each service's stop before it is killed (default 30)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KV_BUILD_DIR:-$ROOT/build}
BIN=$BUILD/bin
RUN=${KV_RUN_DIR:-$BUILD/run}
SERVICES=(gateway manager dashboard logkeeper notifications datashaper renderer)

say() { printf 'run: %s\n' "$*"; }

if [ "${KV_RUN_SKIP_BUILD:-0}" != 1 ]; then
  "$ROOT/scripts/install.sh"
  "$ROOT/scripts/build.sh"
fi
"$ROOT/scripts/servers.sh" start
. "$ROOT/scripts/servers/ports.sh"

mkdir -p "$RUN/logs"
chmod 700 "$RUN"

# One run per run folder: the lock is held by this shell (the services do not inherit it).
take_lock() {
  exec 9>"$RUN/run.lock"
  if ! flock -n 9; then
    say "another scripts/run.sh is already running with $RUN (lock $RUN/run.lock held)" >&2
    exit 1
  fi
}

# --- generated secrets, private to this user -----------------------------------------------------------
SECRETS=$RUN/secrets.env
gen() { head -c "$1" /dev/urandom | base64 | tr -d '\n/+='; }
gen_hex() { head -c "$1" /dev/urandom | od -An -tx1 | tr -d ' \n'; }
fresh_secrets=0
[ -s "$SECRETS" ] || fresh_secrets=1
(umask 077; touch "$SECRETS")
chmod 600 "$SECRETS"
ensure_secret() {  # NAME VALUE: appended once, never replaced
  grep -q "^$1=" "$SECRETS" || printf '%s=%s\n' "$1" "$2" >> "$SECRETS"
}
ensure_secret KESTROVANE_CORE_SECRET_KEY "$(gen 48)"
ensure_secret KESTROVANE_CORE_DEFAULT_USER_PASSWORD "$(gen 18)"
ensure_secret KV_RUN_MODULE_TOKEN "$(gen 36)"
# Data sources already sealed with the built-in field key stay readable: a new key only with new secrets.
if [ "$fresh_secrets" = 1 ]; then ensure_secret KESTROVANE_CORE_DATASOURCE_FIELD_KEY "$(gen_hex 24)"; fi
set -a
. "$SECRETS"
set +a

# --- settings of every service (a variable already set in the environment is kept) ----------------------
PREFIX=${KV_RUN_DB_PREFIX:-kestrovane}
SAMPLE_DB=${KV_RUN_SAMPLE_DB:-sample}
P_GATEWAY=${KV_RUN_PORT_GATEWAY:-6003}
P_MANAGER=${KV_RUN_PORT_MANAGER:-6001}
P_DASHBOARD=${KV_RUN_PORT_DASHBOARD:-6002}
P_LOGKEEPER=${KV_RUN_PORT_LOGKEEPER:-6004}
P_NOTIFICATIONS=${KV_RUN_PORT_NOTIFICATIONS:-9606}
P_DATASHAPER=${KV_RUN_PORT_DATASHAPER:-6008}
P_RENDERER=${KV_RUN_PORT_RENDERER:-3031}
P_CHROMEDRIVER=${KV_RUN_PORT_CHROMEDRIVER:-3030}
SCRIPT_PORTS=${KV_RUN_SCRIPT_PORTS:-5000-6000}
read -r REDIS_DB REDIS_TOKEN_DB REDIS_LOGKEEPER_DB REDIS_DASHBOARD_DB <<< "${KV_RUN_REDIS_DBS:-0 1 3 2}"
VHOST=${KV_RUN_RABBIT_VHOST:-}
GATEWAY_URL=http://127.0.0.1:$P_GATEWAY
PG="host=127.0.0.1 port=$KV_PG_PORT user=postgres"
pg_url() { printf 'postgres://postgres@127.0.0.1:%s/%s?sslmode=disable' "$KV_PG_PORT" "$1"; }
TOKEN=$KV_RUN_MODULE_TOKEN

# The broker of the project's servers (guest on loopback) for every service.
for p in CORE GATEWAY DASHBOARD LOGKEEPER NOTIFICATIONS DATASHAPER RENDERER; do
  export "KESTROVANE_${p}_RABBIT_MQ_HOST=127.0.0.1" "KESTROVANE_${p}_RABBIT_MQ_PORT=$KV_RABBIT_PORT" \
    "KESTROVANE_${p}_RABBIT_MQ_USER=guest" "KESTROVANE_${p}_RABBIT_MQ_PASSWORD=guest" "KESTROVANE_${p}_RABBIT_MQ_VHOST=$VHOST"
done
for p in DASHBOARD LOGKEEPER NOTIFICATIONS DATASHAPER RENDERER; do export "KESTROVANE_${p}_DISCOVERY_URL=$GATEWAY_URL"; done

# gateway
export KESTROVANE_GATEWAY_HTTP_PORT=${KESTROVANE_GATEWAY_HTTP_PORT:-$P_GATEWAY}
export KESTROVANE_GATEWAY_SHARED_SECRET_KEY=${KESTROVANE_GATEWAY_SHARED_SECRET_KEY:-$TOKEN}
export KESTROVANE_GATEWAY_DATABASE_DSN=${KESTROVANE_GATEWAY_DATABASE_DSN:-$(pg_url "${PREFIX}_gateway")}
export KESTROVANE_GATEWAY_LOG_PATH=${KESTROVANE_GATEWAY_LOG_PATH:-$RUN/logs/gateway.log}

# manager
export KESTROVANE_CORE_HTTP_PORT=${KESTROVANE_CORE_HTTP_PORT:-$P_MANAGER}
export KESTROVANE_CORE_BACK_URL=${KESTROVANE_CORE_BACK_URL:-http://127.0.0.1:$P_MANAGER}
export KESTROVANE_CORE_DISCOVERY_ADDRESS=${KESTROVANE_CORE_DISCOVERY_ADDRESS:-$GATEWAY_URL}
export KESTROVANE_CORE_SHARED_SECRET_KEY=${KESTROVANE_CORE_SHARED_SECRET_KEY:-$TOKEN}
export KESTROVANE_CORE_STRUCT_DB_DSN=${KESTROVANE_CORE_STRUCT_DB_DSN:-"$PG dbname=$PREFIX"}
export KESTROVANE_CORE_REDIS_PORT=${KESTROVANE_CORE_REDIS_PORT:-$KV_REDIS_PORT}
export KESTROVANE_CORE_REDIS_DB=${KESTROVANE_CORE_REDIS_DB:-$REDIS_DB}
export KESTROVANE_CORE_REDIS_TOKEN_DB=${KESTROVANE_CORE_REDIS_TOKEN_DB:-$REDIS_TOKEN_DB}
export KESTROVANE_CORE_PLUGINS_PATH=${KESTROVANE_CORE_PLUGINS_PATH:-$BUILD/run/plugins}
export KESTROVANE_CORE_STORAGE_PATH=${KESTROVANE_CORE_STORAGE_PATH:-$RUN/manager/storage}
export KESTROVANE_CORE_TMP_STORAGE_PATH=${KESTROVANE_CORE_TMP_STORAGE_PATH:-$RUN/manager/storage/tmp}
export KESTROVANE_CORE_CACHE_DSN=${KESTROVANE_CORE_CACHE_DSN:-$RUN/manager/dataset.db}
export KESTROVANE_CORE_ASSETS_STATIC_PATH=${KESTROVANE_CORE_ASSETS_STATIC_PATH:-$RUN/manager/assets/}
export KESTROVANE_CORE_RPC_SOCKET_PATH=${KESTROVANE_CORE_RPC_SOCKET_PATH:-$RUN/sockets/}
export KESTROVANE_CORE_PLUGIN_SOCKET_PATH=${KESTROVANE_CORE_PLUGIN_SOCKET_PATH:-$RUN/sockets/}
export KESTROVANE_CORE_LOG_FILE=${KESTROVANE_CORE_LOG_FILE:-$RUN/logs/manager.log}
export KESTROVANE_CORE_SYSTEM_LOG_FILE=${KESTROVANE_CORE_SYSTEM_LOG_FILE:-$RUN/logs/manager-system.log}

# dashboard
export KESTROVANE_DASHBOARD_HTTP_PORT=${KESTROVANE_DASHBOARD_HTTP_PORT:-$P_DASHBOARD}
export KESTROVANE_DASHBOARD_SERVICE_BACK_URL=${KESTROVANE_DASHBOARD_SERVICE_BACK_URL:-http://127.0.0.1:$P_DASHBOARD/}
# The address users open the dashboard at: image exports render pages of this origin.
export KESTROVANE_DASHBOARD_SERVICE_FRONT_URL=${KESTROVANE_DASHBOARD_SERVICE_FRONT_URL:-$GATEWAY_URL/dashboard/}
export KESTROVANE_DASHBOARD_HTTP_SHARED_SECRET_KEY=${KESTROVANE_DASHBOARD_HTTP_SHARED_SECRET_KEY:-$TOKEN}
export KESTROVANE_DASHBOARD_DATABASE_DSN=${KESTROVANE_DASHBOARD_DATABASE_DSN:-$(pg_url "${PREFIX}_dashboard")}
export KESTROVANE_DASHBOARD_REDIS_PORT=${KESTROVANE_DASHBOARD_REDIS_PORT:-$KV_REDIS_PORT}
export KESTROVANE_DASHBOARD_REDIS_DB=${KESTROVANE_DASHBOARD_REDIS_DB:-$REDIS_DASHBOARD_DB}
export KESTROVANE_DASHBOARD_PATH_TMP_STORAGE=${KESTROVANE_DASHBOARD_PATH_TMP_STORAGE:-$RUN/dashboard/storage/tmp}
export KESTROVANE_DASHBOARD_LOG_PATH=${KESTROVANE_DASHBOARD_LOG_PATH:-$RUN/logs/dashboard.log}
export KESTROVANE_DASHBOARD_LOG_SYSTEM_LOG_FILE=${KESTROVANE_DASHBOARD_LOG_SYSTEM_LOG_FILE:-$RUN/logs/dashboard-system.log}

# logkeeper
export KESTROVANE_LOGKEEPER_HTTP_PORT=${KESTROVANE_LOGKEEPER_HTTP_PORT:-$P_LOGKEEPER}
export KESTROVANE_LOGKEEPER_MODULE_BACK_URL=${KESTROVANE_LOGKEEPER_MODULE_BACK_URL:-http://127.0.0.1:$P_LOGKEEPER}
export KESTROVANE_LOGKEEPER_MODULE_TOKEN=${KESTROVANE_LOGKEEPER_MODULE_TOKEN:-$TOKEN}
export KESTROVANE_LOGKEEPER_DATABASE_DSN=${KESTROVANE_LOGKEEPER_DATABASE_DSN:-$(pg_url "${PREFIX}_logkeeper")}
export KESTROVANE_LOGKEEPER_REDIS_PORT=${KESTROVANE_LOGKEEPER_REDIS_PORT:-$KV_REDIS_PORT}
export KESTROVANE_LOGKEEPER_REDIS_DB=${KESTROVANE_LOGKEEPER_REDIS_DB:-$REDIS_LOGKEEPER_DB}
export KESTROVANE_LOGKEEPER_REPOSITORY_PATH=${KESTROVANE_LOGKEEPER_REPOSITORY_PATH:-$RUN/logkeeper/repository/}
export KESTROVANE_LOGKEEPER_LOG_PATH=${KESTROVANE_LOGKEEPER_LOG_PATH:-$RUN/logs/logkeeper.log}

# notifications
export KESTROVANE_NOTIFICATIONS_HTTP_PORT=${KESTROVANE_NOTIFICATIONS_HTTP_PORT:-$P_NOTIFICATIONS}
export KESTROVANE_NOTIFICATIONS_MODULE_BACK_URL=${KESTROVANE_NOTIFICATIONS_MODULE_BACK_URL:-http://127.0.0.1:$P_NOTIFICATIONS}
export KESTROVANE_NOTIFICATIONS_ACCESS_SHARED_SECRET_KEY=${KESTROVANE_NOTIFICATIONS_ACCESS_SHARED_SECRET_KEY:-$TOKEN}
export KESTROVANE_NOTIFICATIONS_DATABASE_DSN=${KESTROVANE_NOTIFICATIONS_DATABASE_DSN:-$(pg_url "${PREFIX}_notifications")}
export KESTROVANE_NOTIFICATIONS_LOG_PATH=${KESTROVANE_NOTIFICATIONS_LOG_PATH:-$RUN/logs/notifications.log}

# datashaper
export KESTROVANE_DATASHAPER_HTTP_PORT=${KESTROVANE_DATASHAPER_HTTP_PORT:-$P_DATASHAPER}
export KESTROVANE_DATASHAPER_MODULE_BACK_URL=${KESTROVANE_DATASHAPER_MODULE_BACK_URL:-http://127.0.0.1:$P_DATASHAPER}
export KESTROVANE_DATASHAPER_MODULE_TOKEN=${KESTROVANE_DATASHAPER_MODULE_TOKEN:-$TOKEN}
export KESTROVANE_DATASHAPER_PY_SCRIPT_PYTHON_PATH=${KESTROVANE_DATASHAPER_PY_SCRIPT_PYTHON_PATH:-${KV_DATASHAPER_VENV:-$ROOT/build/third/datashaper-venv}/bin/python}
export KESTROVANE_DATASHAPER_PY_SCRIPT_PORT_RANGE_MIN=${KESTROVANE_DATASHAPER_PY_SCRIPT_PORT_RANGE_MIN:-${SCRIPT_PORTS%-*}}
export KESTROVANE_DATASHAPER_PY_SCRIPT_PORT_RANGE_MAX=${KESTROVANE_DATASHAPER_PY_SCRIPT_PORT_RANGE_MAX:-${SCRIPT_PORTS#*-}}
export KESTROVANE_DATASHAPER_LOG_PATH=${KESTROVANE_DATASHAPER_LOG_PATH:-$RUN/logs/datashaper.log}

# renderer: a small pool of browsers
export KESTROVANE_RENDERER_HTTP_PORT=${KESTROVANE_RENDERER_HTTP_PORT:-$P_RENDERER}
export KESTROVANE_RENDERER_HTTP_HOST=${KESTROVANE_RENDERER_HTTP_HOST:-127.0.0.1}
export KESTROVANE_RENDERER_MODULE_BACK_URL=${KESTROVANE_RENDERER_MODULE_BACK_URL:-http://127.0.0.1:$P_RENDERER}
export KESTROVANE_RENDERER_MODULE_TOKEN=${KESTROVANE_RENDERER_MODULE_TOKEN:-$TOKEN}
export KESTROVANE_RENDERER_DRIVER_SELENIUM_SERVER_PORT=${KESTROVANE_RENDERER_DRIVER_SELENIUM_SERVER_PORT:-$P_CHROMEDRIVER}
export KESTROVANE_RENDERER_DRIVER_WEB_DRIVER_POOL_WARM_START=${KESTROVANE_RENDERER_DRIVER_WEB_DRIVER_POOL_WARM_START:-1}
export KESTROVANE_RENDERER_DRIVER_WEB_DRIVER_POOL_MAX_IDLE_SIZE=${KESTROVANE_RENDERER_DRIVER_WEB_DRIVER_POOL_MAX_IDLE_SIZE:-2}
export KESTROVANE_RENDERER_LOG_PATH=${KESTROVANE_RENDERER_LOG_PATH:-$RUN/logs/renderer.log}
export KESTROVANE_RENDERER_LOG_CHROME_DRIVER_LOG_PATH=${KESTROVANE_RENDERER_LOG_CHROME_DRIVER_LOG_PATH:-$RUN/logs/chromedriver.log}
export KESTROVANE_RENDERER_LOG_CHROME_DRIVER_LOG_LEVEL=${KESTROVANE_RENDERER_LOG_CHROME_DRIVER_LOG_LEVEL:-WARNING}

# --- databases ------------------------------------------------------------------------------------------
psql_q() { psql -h 127.0.0.1 -p "$KV_PG_PORT" -U postgres -v ON_ERROR_STOP=1 -Atq "$@"; }
make_db() {  # NAME: made when missing
  if [ -z "$(psql_q -d postgres -v name="$1" <<< "SELECT 1 FROM pg_database WHERE datname = :'name'")" ]; then
    createdb -h 127.0.0.1 -p "$KV_PG_PORT" -U postgres "$1"
  fi
}
db_of() {
  case "$1" in
  manager) echo "$PREFIX" ;;
  gateway | dashboard | logkeeper | notifications) echo "${PREFIX}_$1" ;;
  *) echo "" ;;
  esac
}
prepare() {  # SERVICE: its folders and database, migrated to the current schema
  mkdir -p "$RUN/$1"
  case "$1" in
  manager) mkdir -p "$RUN/manager/storage/tmp" "$RUN/manager/assets" "$RUN/sockets" "$KESTROVANE_CORE_PLUGINS_PATH" ;;
  dashboard) mkdir -p "$KESTROVANE_DASHBOARD_PATH_TMP_STORAGE" ;;
  logkeeper) mkdir -p "$KESTROVANE_LOGKEEPER_REPOSITORY_PATH" ;;
  esac
  local db
  db=$(db_of "$1")
  if [ -n "$db" ]; then
    make_db "$db"
    (cd "$RUN/$1" && "$BIN/$1" migrate 9>&- >> "$RUN/logs/$1.out" 2>&1) || {
      say "$1 migrate failed (exit status $?); see $RUN/logs/$1.out" >&2
      return 1
    }
  fi
}

# The sample database: regions, products and some 100,000 sales rows, made once.
make_sample() {
  make_db "$SAMPLE_DB"
  [ -n "$(psql_q -d "$SAMPLE_DB" <<< "SELECT 1 FROM pg_tables WHERE tablename = 'sales'")" ] && return 0
  psql_q -d "$SAMPLE_DB" > /dev/null <<'SQL'
BEGIN;
SELECT setseed(0.42);
CREATE TABLE regions (id integer PRIMARY KEY, name text NOT NULL);
INSERT INTO regions VALUES (1, 'North'), (2, 'South'), (3, 'East'), (4, 'West'), (5, 'Central');
CREATE TABLE products (id integer PRIMARY KEY, name text NOT NULL, category text NOT NULL, price numeric(10, 2) NOT NULL);
INSERT INTO products
  SELECT i, 'Product ' || i, (ARRAY['Tools', 'Garden', 'Kitchen', 'Office'])[1 + i % 4], round((5 + random() * 195)::numeric, 2)
  FROM generate_series(1, 40) AS i;
CREATE TABLE sales (
  id bigint PRIMARY KEY,
  sold_on date NOT NULL,
  region_id integer NOT NULL REFERENCES regions (id),
  product_id integer NOT NULL REFERENCES products (id),
  quantity integer NOT NULL,
  amount numeric(12, 2) NOT NULL);
INSERT INTO sales
  SELECT i, date '2024-01-01' + (random() * 730)::integer, 1 + (random() * 4)::integer, p.id, q, q * p.price
  FROM (SELECT i, 1 + (random() * 39)::integer AS pid, 1 + (random() * 9)::integer AS q
        FROM generate_series(1, 100000) AS i) AS s
  JOIN products p ON p.id = s.pid;
CREATE INDEX sales_sold_on ON sales (sold_on);
COMMIT;
SQL
}

# --- one command of one service -------------------------------------------------------------------------
is_service() { local s; for s in "${SERVICES[@]}"; do [ "$s" = "$1" ] && return 0; done; return 1; }
if [ $# -gt 0 ]; then
  if is_service "$1"; then svc=$1; shift; else svc=manager; fi
  [ $# -gt 0 ] || set -- run
  mkdir -p "$RUN/$svc"
  db=$(db_of "$svc")
  [ -z "$db" ] || make_db "$db"
  if [ "$1" = run ]; then
    take_lock
    prepare "$svc"
    exec 9>&-
  fi
  cd "$RUN/$svc"
  exec "$BIN/$svc" "$@"
fi

# --- the whole system -----------------------------------------------------------------------------------
take_lock
port_of() {
  case "$1" in
  gateway) echo "$KESTROVANE_GATEWAY_HTTP_PORT" ;; manager) echo "$KESTROVANE_CORE_HTTP_PORT" ;;
  dashboard) echo "$KESTROVANE_DASHBOARD_HTTP_PORT" ;;
  logkeeper) echo "$KESTROVANE_LOGKEEPER_HTTP_PORT" ;; notifications) echo "$KESTROVANE_NOTIFICATIONS_HTTP_PORT" ;;
  datashaper) echo "$KESTROVANE_DATASHAPER_HTTP_PORT" ;; renderer) echo "$KESTROVANE_RENDERER_HTTP_PORT" ;;
  chromedriver) echo "$KESTROVANE_RENDERER_DRIVER_SELENIUM_SERVER_PORT" ;;
  esac
}

# --- ports: every one free before anything starts ---------------------------------------------------------
# The listening sockets on a TCP port (any address), with their processes where this user may read them.
listeners() { ss -Hltnp "sport = :$1" 2>/dev/null || true; }
# The pids listening on the port, one a line (none when they cannot be read).
listener_pids() { listeners "$1" | { grep -o 'pid=[0-9]*' || true; } | cut -d= -f2 | sort -u; }
port_taken() {
  if command -v ss > /dev/null; then [ -n "$(listeners "$1")" ]; else (exec 3<> "/dev/tcp/127.0.0.1/$1") 2>/dev/null; fi
}
# "name (pid N)" of each process listening on the port, when it can be read.
holders_of() {
  listeners "$1" | { grep -o '("[^"]*",pid=[0-9]*' || true; } | sed -E 's/\("([^"]*)",pid=([0-9]+)/\1 (pid \2)/' | sort -u |
    paste -sd, - | sed 's/,/, /g'
}
check_ports() {
  local s port holders taken=0
  for s in "${SERVICES[@]}" chromedriver; do
    port=$(port_of "$s")
    if port_taken "$port"; then
      holders=$(holders_of "$port")
      say "port $port of $s is already in use${holders:+ by $holders}" >&2
      taken=1
    fi
  done
  if [ "$taken" != 0 ]; then
    say "nothing started: free the ports above or choose others (KV_RUN_PORT_<SERVICE>)" >&2
    exit 1
  fi
}
check_ports

# --- Redis databases: locked against the test support while the system runs -------------------------------
redis0() { redis-cli -h 127.0.0.1 -p "$KV_REDIS_PORT" -n 0 --no-auth-warning "$@"; }
REDIS_LOCK_TOKEN=${KV_RUN_REDIS_LOCK_TOKEN:-run-$HOSTNAME-$$-$(gen 9)}
REDIS_OWN_LOCKS=()    # keys this run set, deleted at its end
REDIS_LOCKS=()        # every key the run holds, refreshed while it runs
REDIS_REFRESHER=
redis_lock_key() { printf 'kv:test:redis-db:%s' "$1"; }
release_redis_locks() {
  local k
  [ -z "$REDIS_REFRESHER" ] || kill "$REDIS_REFRESHER" 2>/dev/null || true
  for k in "${REDIS_OWN_LOCKS[@]}"; do
    redis0 EVAL "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) else return 0 end" \
      1 "$k" "$REDIS_LOCK_TOKEN" > /dev/null 2>&1 || true
  done
  REDIS_OWN_LOCKS=()
}
take_redis_locks() {
  local n k got held
  for n in $(printf '%s\n' "$REDIS_DB" "$REDIS_TOKEN_DB" "$REDIS_LOGKEEPER_DB" "$REDIS_DASHBOARD_DB" | sort -un); do
    k=$(redis_lock_key "$n")
    got=$(redis0 SET "$k" "$REDIS_LOCK_TOKEN" NX EX 3600) || { say "Redis on port $KV_REDIS_PORT cannot be reached" >&2; exit 1; }
    if [ "$got" = OK ]; then
      REDIS_OWN_LOCKS+=("$k")
    else
      held=$(redis0 GET "$k") || true
      if [ "$held" != "$REDIS_LOCK_TOKEN" ]; then
        say "Redis database $n is in use (lock key $k in database 0 held by ${held:-another holder}); nothing started" >&2
        exit 1
      fi
    fi
    REDIS_LOCKS+=("$k")
  done
  # Refreshed while the run lasts; a run that is killed leaves them to expire within the hour.
  (
    trap 'kill "$sp" 2>/dev/null; exit 0' TERM
    while :; do
      sleep 600 & sp=$!
      wait "$sp"
      for k in "${REDIS_LOCKS[@]}"; do
        redis0 EVAL "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('EXPIRE', KEYS[1], 3600) else return 0 end" \
          1 "$k" "$REDIS_LOCK_TOKEN" > /dev/null 2>&1 || true
      done
    done
  ) 9>&- > /dev/null 2>&1 < /dev/null &
  REDIS_REFRESHER=$!
}
trap release_redis_locks EXIT
take_redis_locks
log_of() {
  [ "$1" = logkeeper ] && echo "${KESTROVANE_LOGKEEPER_REPOSITORY_PATH}logkeeper/logkeeper.log" || echo "$RUN/logs/$1.log"
}
health_path() { [ "$1" = gateway ] && echo /proxy/gateway/api/v1/discovery || echo /api/health-check; }
declare -A PID=()
STARTED=()
STOP_BOUND=${KV_RUN_STOP_SECONDS:-30}
status=0

# Stops the started services in reverse order, each with SIGTERM, killed past the bound; records the first
# failing status.
stop_all() {
  trap '' INT TERM
  local i s pid rc waited
  for ((i = ${#STARTED[@]} - 1; i >= 0; i--)); do
    s=${STARTED[$i]}
    pid=${PID[$s]}
    if kill -0 "$pid" 2>/dev/null; then
      say "stopping $s"
      kill -TERM "$pid" 2>/dev/null || true
      waited=0
      while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt $((STOP_BOUND * 10)) ]; do sleep 0.1; waited=$((waited + 1)); done
      if kill -0 "$pid" 2>/dev/null; then
        say "$s did not stop within ${STOP_BOUND}s: killed"
        kill -KILL "$pid" 2>/dev/null || true
      fi
    fi
    rc=0
    wait "$pid" 2>/dev/null || rc=$?
    if [ "$rc" -ne 0 ]; then
      say "$s ended with exit status $rc"
      [ "$status" -ne 0 ] || status=1
    else
      say "$s stopped"
    fi
  done
  STARTED=()
}
on_signal() {
  say "stopping the system"
  stop_all
  exit "$status"
}
# A service that ended by itself: name it, stop the rest, exit non-zero.
died() {  # SERVICE STATUS
  say "$1 ended unexpectedly with exit status $2; stopping the others" >&2
  local keep=() s
  for s in "${STARTED[@]}"; do [ "$s" = "$1" ] || keep+=("$s"); done
  STARTED=("${keep[@]}")
  status=1
  stop_all
  say "the system is down because $1 ended (exit status $2)" >&2
  exit 1
}
trap on_signal INT TERM

listens_itself() {  # PORT PID: true when PID listens on PORT, or when the listeners cannot be read
  local pids
  pids=$(listener_pids "$1")
  [ -z "$pids" ] || grep -qx "$2" <<< "$pids"
}

start() {  # SERVICE: started in its folder, waited for until its health check answers
  local s=$1 port url i code
  port=$(port_of "$s")
  # In a session of its own: a Ctrl-C at the terminal reaches this script only, which stops the services in
  # reverse order.
  (cd "$RUN/$s" && exec setsid "$BIN/$s" run 9>&- >> "$RUN/logs/$s.out" 2>&1 < /dev/null) &
  PID[$s]=$!
  STARTED+=("$s")
  url="http://127.0.0.1:$port$(health_path "$s")"
  for ((i = 0; i < 1200; i++)); do
    if ! kill -0 "${PID[$s]}" 2>/dev/null; then
      code=0
      wait "${PID[$s]}" || code=$?
      died "$s" "$code"
    fi
    # Up only while the process this run started lives and, where the listener can be read, is the one
    # answering: a health check answered by another process is not this service.
    if curl -fsS -o /dev/null --max-time 2 "$url" 2>/dev/null && kill -0 "${PID[$s]}" 2>/dev/null &&
      listens_itself "$port" "${PID[$s]}"; then
      say "$s up on http://127.0.0.1:$port (pid ${PID[$s]}, log $(log_of "$s"))"
      return 0
    fi
    sleep 0.1
  done
  say "$s did not answer $url within 120s" >&2
  status=1
  stop_all
  exit 1
}

for s in "${SERVICES[@]}"; do
  prepare "$s" || { stop_all; exit 1; }
  [ "$s" != manager ] || make_sample
  start "$s"
done

# Every service reachable through the gateway once its registration is in.
for s in "${SERVICES[@]:1}"; do
  for ((i = 0; i < 600; i++)); do
    curl -fsS -o /dev/null --max-time 2 "$GATEWAY_URL/proxy/$s/api/health-check" 2>/dev/null && break
    sleep 0.1
  done
done

cat <<EOF
run: the system is up. Open $GATEWAY_URL
run:   log in as "admin" with KESTROVANE_CORE_DEFAULT_USER_PASSWORD from $SECRETS
run:   the module token the services share is KV_RUN_MODULE_TOKEN in the same file
run:   logs: $RUN/logs/<service>.log (logkeeper: $(log_of logkeeper)), standard output in $RUN/logs/<service>.out
run:   sample data: PostgreSQL database "$SAMPLE_DB" on 127.0.0.1:$KV_PG_PORT, user postgres
run: Ctrl-C stops it.
EOF

while true; do
  ended=
  rc=0
  wait -n -p ended "${PID[@]}" || rc=$?
  [ -n "$ended" ] || continue
  for s in "${STARTED[@]}"; do
    if [ "${PID[$s]}" = "$ended" ]; then died "$s" "$rc"; fi
  done
done
