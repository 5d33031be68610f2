# Shared by the server scripts. STATE is the folder that holds every server's data (inside the build).
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
STATE=${STATE:-$ROOT/build/state}
# shellcheck source=ports.sh
. "$(dirname "${BASH_SOURCE[0]}")/ports.sh"

# wait_until SECONDS CMD...: poll CMD every 0.1 s; fail after SECONDS so a script never hangs.
wait_until() {
  local limit=$1; shift; local end=$(( $(date +%s) + limit ))
  until "$@" >/dev/null 2>&1; do
    if [ "$(date +%s)" -ge "$end" ]; then echo "timeout after ${limit}s waiting for: $*" >&2; return 1; fi
    sleep 0.1
  done
}

# The postgres and mysql users must be able to reach the state folder.
prepare_state() {
  mkdir -p "$STATE"; chmod 755 "$STATE"
  local d=$STATE
  while [ "$d" != "/" ]; do chmod o+x "$d" 2>/dev/null || true; d=$(dirname "$d"); done
}
