#!/bin/bash
# RabbitMQ 3.10 as a private node (rabbit@localhost) with its own Erlang cookie and ports, no systemd.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
RMQ_DIR=$STATE/rabbit
export HOME=$RMQ_DIR
export RABBITMQ_NODENAME=rabbit@localhost
export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_NODE_PORT=$KV_RABBIT_PORT
export RABBITMQ_DIST_PORT=$KV_RABBIT_DIST_PORT
export ERL_EPMD_PORT=$KV_RABBIT_EPMD_PORT
export ERL_EPMD_ADDRESS=127.0.0.1
export RABBITMQ_MNESIA_BASE=$RMQ_DIR/mnesia RABBITMQ_LOG_BASE=$RMQ_DIR/log
export RABBITMQ_CONFIG_FILE=$RMQ_DIR/rabbitmq
export RABBITMQ_ENABLED_PLUGINS_FILE=$RMQ_DIR/enabled_plugins
export RABBITMQ_PID_FILE=$RMQ_DIR/rabbit.pid
export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
B=/usr/lib/rabbitmq/bin
case "${1:-start}" in
start)
  prepare_state; mkdir -p "$RMQ_DIR/log" "$RMQ_DIR/mnesia"
  if { [ -f "$RABBITMQ_PID_FILE" ] && $B/rabbitmqctl -q status >/dev/null 2>&1; } || (exec 3<>"/dev/tcp/127.0.0.1/$KV_RABBIT_PORT") 2>/dev/null; then
    echo "rabbitmq already up on $KV_RABBIT_PORT"; exit 0
  fi
  [ -f "$RMQ_DIR/.erlang.cookie" ] || { head -c 24 /dev/urandom | base64 | tr -dc A-Za-z0-9 > "$RMQ_DIR/.erlang.cookie"; chmod 400 "$RMQ_DIR/.erlang.cookie"; }
  printf 'loopback_users = none\nlisteners.tcp.default = 127.0.0.1:%s\n' "$RABBITMQ_NODE_PORT" > "$RMQ_DIR/rabbitmq.conf"
  [ -f "$RMQ_DIR/enabled_plugins" ] || echo '[].' > "$RMQ_DIR/enabled_plugins"
  rm -f "$RABBITMQ_PID_FILE"
  setsid $B/rabbitmq-server > "$RMQ_DIR/log/stdout.log" 2>&1 < /dev/null &
  $B/rabbitmqctl -q wait "$RABBITMQ_PID_FILE" --timeout 120 >/dev/null
  echo "rabbitmq ready on $KV_RABBIT_PORT" ;;
stop)
  if [ -f "$RABBITMQ_PID_FILE" ] && kill -0 "$(cat "$RABBITMQ_PID_FILE")" 2>/dev/null; then
    timeout 60 $B/rabbitmqctl -q stop "$RABBITMQ_PID_FILE" >/dev/null 2>&1 || kill "$(cat "$RABBITMQ_PID_FILE")" 2>/dev/null || true
  fi
  epmd -port "$ERL_EPMD_PORT" -kill >/dev/null 2>&1 || true ;;
ctl) shift; exec $B/rabbitmqctl "$@" ;;
esac
