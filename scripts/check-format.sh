#!/usr/bin/env bash
# Checks that every C and C++ file that git tracks is as clang-format 14 writes it with the
# tree's .clang-format (build directories and other untracked files are left out). Prints the
# difference of each file that is not, and ends 1 if there is any.
#
#   bash scripts/check-format.sh
set -euo pipefail
cd "$(dirname "$0")/.."

format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ] || ! "$format" --version | grep -q ' version 14\.'; then
  echo "check-format.sh needs clang-format 14 (package clang-format of Debian 12)" >&2
  exit 1
fi
git rev-parse --is-inside-work-tree >/dev/null

differ=()
while IFS= read -r -d '' file; do
  "$format" --style=file "$file" |
    diff -u --label "$file" --label "$file (clang-format)" "$file" - || differ+=("$file")
done < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' '*.inc')
if ((${#differ[@]})); then
  echo "${#differ[@]} file(s) differ from clang-format: clang-format -i ${differ[*]}" >&2
  exit 1
fi
echo "clang-format: every tracked C/C++ file as it writes it"
