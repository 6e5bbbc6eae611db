#!/usr/bin/env bash
# Lays out the C++ sources (core/, py_bindings/, fuzz/, bench/core) as .clang-format says, in place.
# With --check nothing is changed: the differences are printed as a diff and the run fails if there
# are any (scripts/test.sh runs it so).
#
#   scripts/format.sh [--check] [FILE...]     (default: every .cpp/.hpp/.h of those directories)
#
# The layout depends on clang-format's version: CI uses Debian's clang-format (14, installed by
# scripts/setup.sh); set CLANG_FORMAT to pick another binary.
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null; then
  echo "format: $clang_format not found (scripts/setup.sh installs it)" >&2
  exit 2
fi

check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi
if [ "$#" -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(find core py_bindings fuzz bench/core -type f \
    \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | LC_ALL=C sort)
fi

if [ "$check" -eq 0 ]; then
  "$clang_format" -i --style=file "${files[@]}"
  exit 0
fi

differ=0
lines=0
for f in "${files[@]}"; do
  if ! diff=$("$clang_format" --style=file "$f" |
              diff -u --label "$f" --label "$f (formatted)" "$f" -); then
    printf '%s\n' "$diff"
    differ=$((differ + 1))
    lines=$((lines + $(printf '%s\n' "$diff" | grep -c '^-[^-]' || true)))
  fi
done
if [ "$differ" -gt 0 ]; then
  echo "format: $lines lines of $differ files differ from .clang-format's layout;" \
    "scripts/format.sh fixes them" >&2
  exit 1
fi
echo "format: ${#files[@]} files laid out as .clang-format says" >&2
