#!/bin/bash
# Checks of the code that no compiler makes. Run by scripts/test.sh before building.
# - No detached threads anywhere: every thread the code starts is owned and joined.
# - No thread started by hand (std::thread(...), std::async) outside the platform core
#   (common/backend/tools/platform/): work goes to a named, bounded tools::platform::Executor and a
#   long-lived loop is a std::jthread with a stop token. Tests (*_test.cpp) and test-support files
#   (tests/ and testing/ folders, test_*.hpp, testing_*.hpp, *test_support.hpp) may start threads to
#   drive concurrency.
# - No named std::thread object (std::thread t(...), std::thread t{...}) outside the platform core either:
#   a thread is owned by an executor or is a std::jthread member of the object that joins it. Tests,
#   test-support files and benchmarks (bench/ folders) are exempt.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
status=0

sources() { git ls-files '*.cpp' '*.hpp' '*.h' '*.cc'; }

found=$(sources | xargs grep -nE '\.detach\(\)' || true)
if [ -n "$found" ]; then
  echo "check-code: detached threads are not allowed (own the thread and join it):"
  echo "$found"
  status=1
fi

test_support='(_test\.cpp$|(^|/)tests?/|(^|/)testing/|(^|/)test_[^/]*\.hpp$|(^|/)testing_[^/]*\.hpp$|test_support\.hpp$)'
found=$(sources | grep -vE '^common/backend/tools/platform/' | grep -vE "$test_support" |
  xargs grep -nE 'std::thread[[:space:]]*[({]|std::async\b' || true)
if [ -n "$found" ]; then
  echo "check-code: threads started by hand are not allowed outside common/backend/tools/platform/" \
    "(submit the work to a named, bounded tools::platform::Executor; a long-lived loop is a std::jthread" \
    "with a stop token):"
  echo "$found"
  status=1
fi

bench='(^|/)bench/'
found=$(sources | grep -vE '^common/backend/tools/platform/' | grep -vE "$test_support" | grep -vE "$bench" |
  xargs grep -nE 'std::thread[[:space:]]+[A-Za-z_][A-Za-z0-9_]*[[:space:]]*[({]' || true)
if [ -n "$found" ]; then
  echo "check-code: named std::thread objects are not allowed outside common/backend/tools/platform/" \
    "(hand the work to a named, bounded tools::platform::Executor, or keep a std::jthread member in the" \
    "object that joins it):"
  echo "$found"
  status=1
fi

[ "$status" -eq 0 ] && echo "check-code: ok"
exit "$status"
