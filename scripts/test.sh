#!/bin/bash
# Installs what is needed, builds, starts the servers on loopback and runs every test.
# Extra arguments go to ctest (for example: -R rabbitmq).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KV_BUILD_DIR:-$ROOT/build}
"$ROOT/scripts/install.sh"
t0=$(date +%s)
"$ROOT/scripts/build.sh"
echo "build: $(( $(date +%s) - t0 )) s"
"$ROOT/scripts/servers.sh" start
cd "$BUILD"
ctest --output-on-failure -j "${KV_TEST_JOBS:-$(nproc)}" --timeout 900 "$@"
