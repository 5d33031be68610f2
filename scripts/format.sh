#!/bin/bash
# Formats the tracked C++ sources with the repository's .clang-format (clang-format 14).
# --check lists the files that differ and fails if there are any; nothing is rewritten.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc')
if [[ "${1:-}" == "--check" ]]; then
  # One clang-format per file, in parallel; a file whose formatted text differs is printed.
  differ=$(printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -I{} \
    sh -c 'clang-format-14 --style=file "$1" | cmp -s - "$1" || echo "$1"' sh {})
  if [ -n "$differ" ]; then
    echo "$differ"
    echo "format: these files differ from clang-format's output (run scripts/format.sh)"
    exit 1
  fi
  exit 0
fi
printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 20 clang-format-14 -i --style=file
