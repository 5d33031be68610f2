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

# claim_port PORT: claims a loopback port that nothing listens on for this shell's life, the way the test
# programs do (a lock on $TMPDIR/kv-test-ports/<port>, held by a descriptor the shell keeps open), so that
# two runs side by side, or a run beside the tests, never pick alike. Fails when the port is claimed or
# taken. It must run in the shell that keeps the claim (not in a $(...) subshell).
claim_port() {
  local port=$1 dir=${TMPDIR:-/tmp}/kv-test-ports fd
  mkdir -p "$dir" 2>/dev/null || return 1
  exec {fd}>>"$dir/$port" || return 1
  if ! flock -n "$fd"; then exec {fd}>&-; return 1; fi
  if ss -Htln "sport = :$port" 2>/dev/null | grep -q .; then exec {fd}>&-; return 1; fi
  return 0
}
# pick_port VAR: sets VAR to a free port below the kernel's ephemeral range, claimed with claim_port.
pick_port() {
  local low top p
  low=$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  top=$(( low > 12000 ? low : 32768 ))
  for _ in $(seq 200); do
    p=$(( 10000 + RANDOM % (top - 10000) ))
    if claim_port "$p"; then printf -v "$1" '%s' "$p"; return 0; fi
  done
  echo "no free port found" >&2; return 1
}
