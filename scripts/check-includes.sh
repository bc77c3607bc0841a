#!/usr/bin/env bash
# Holds every source file of the tree to the layer map in README.md ("Layout"), which says which
# folder may include which of the project's own files. Here the map is file by file: every file
# sits in a layer, and its includes of the project's own files name files of its own layer or of
# lower ones, so that inside a folder no include runs back up either. The layers, lowest first,
# are the lines of LAYERS below (patterns of paths from the top of the tree; the first line that
# matches places a file). Prints each include that runs up or across and each file that no line
# places, and ends 1 if there is any.
#
#   bash scripts/check-includes.sh          # the whole tree
#   bash scripts/check-includes.sh -l       # also list each file's layer and includes
set -euo pipefail
cd "$(dirname "$0")/.."
set -f  # the patterns below are matched against paths, never expanded

# Tests, test servers, benchmarks, fuzz targets, examples and build helpers sit on top of
# everything. The simulator stands in for the platform: it sits at the bottom, but as a stack of
# its own, which the library and the tool never include (stack_of below).
TOP='*_test.cpp api/test_server.h api/test_history.h tests/* bench/* fuzz/* examples/* cmake/*'
LAYERS=(
  'sim/*'
  'api/version.h api/error.h api/numbers.h api/text.h'
  'api/history_reader.*'
  'api/clock.*'
  'api/retry.*'
  'api/http.*'
  'api/auth.*'
  'api/connection.*'
  'api/telecom.* api/driver_tervane7.*'
  'vornakell/db/statement.h vornakell/db/decimal.h vornakell/db/refused_row.h'
  'vornakell/db/dsn.*'
  'vornakell/db/settings.* vornakell/db/collations.inc'
  'vornakell/db/handles.h vornakell/db/store_error.* vornakell/db/keepalive.*'
  'vornakell/db/login.*'
  'vornakell/db/conn.*'
  'vornakell/db/pool.*'
  'vornakell/db/writer.*'
  'vornakell/db/database.*'
  'vornakell/db/table_check.*'
  'vornakell/db/test_hooks.*'
  'vornakell/sizes.h vornakell/batch_result.h vornakell/upsert.h vornakell/dates.* vornakell/options.* vornakell/outcome.h'
  'vornakell/console.* vornakell/stop.* vornakell/narrow.* vornakell/table.* vornakell/device_list.*'
  'vornakell/run_status.* vornakell/clock_check.* vornakell/credentials.* vornakell/metrics.*'
  'vornakell/run_policy.*'
  'vornakell/reporter.*'
  'vornakell/batch.*'
  'vornakell/scheduler.*'
  'vornakell/vornakell.cpp'
  "$TOP"
)

layer_of() {
  local path=$1 i pattern
  for pattern in $TOP; do
    # shellcheck disable=SC2053
    [[ $path == $pattern ]] && { echo ${#LAYERS[@]}; return; }
  done
  for ((i = 0; i < ${#LAYERS[@]}; i++)); do
    for pattern in ${LAYERS[i]}; do
      # shellcheck disable=SC2053
      [[ $path == $pattern ]] && { echo "$i"; return; }
    done
  done
  echo -1
}

# The simulator's files, or the library's and the tool's.
stack_of() {
  [[ $1 == sim/* ]] && echo simulator || echo "library and tool"
}

list=0
[ "${1:-}" = -l ] && list=1
status=0
while IFS= read -r file; do
  own=$(layer_of "$file")
  if [ "$own" -lt 0 ]; then
    echo "$file: in no layer (place it in LAYERS of $0)"
    status=1
    continue
  fi
  # The library's headers are included as installed, <vornakell/api/NAME>: the tree's api/NAME.
  includes=$(sed -n -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' \
    -e 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*<vornakell/\(api/[^>]*\)>.*|\1|p' "$file")
  ((list)) && echo "$own $file: $(echo $includes)"
  for inc in $includes; do
    [ -e "$inc" ] || continue  # a header of a library, not of this tree
    if [ "$(layer_of "$inc")" -gt "$own" ]; then
      echo "$file includes $inc, a higher layer"
      status=1
    elif ((own < ${#LAYERS[@]})) && [ "$(stack_of "$inc")" != "$(stack_of "$file")" ]; then
      echo "$file includes $inc, of the $(stack_of "$inc")"
      status=1
    fi
  done
done < <(find api vornakell sim tests bench fuzz examples cmake -type f \
           \( -name '*.h' -o -name '*.cpp' -o -name '*.inc' \) | sort)
exit $status
