#!/bin/bash
# Checks of the code that no compiler makes. Run by scripts/test.sh before building.
# - No detached threads outside tests: every thread the code starts is owned and joined.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
found=$(git ls-files '*.cpp' '*.hpp' | grep -v '_test\.cpp$' | xargs grep -nE '\.detach\(\)' || true)
if [ -n "$found" ]; then
  echo "check-code: detached threads are not allowed (own the thread and join it):"
  echo "$found"
  exit 1
fi
echo "check-code: ok"
