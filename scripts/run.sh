#!/bin/bash
# Installs what is needed, builds, starts the servers on loopback and runs the manager.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KV_BUILD_DIR:-$ROOT/build}
"$ROOT/scripts/install.sh"
"$ROOT/scripts/build.sh"
"$ROOT/scripts/servers.sh" start
. "$ROOT/scripts/servers/ports.sh"
export kestrovane_core_db_port=${kestrovane_core_db_port:-$KV_PG_PORT}
exec "$BUILD/bin/manager" "${@:-echo}"
