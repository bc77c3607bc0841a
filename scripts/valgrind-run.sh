#!/usr/bin/env bash
# One whole run of vornakell under valgrind's memcheck: a simulator, a private MariaDB, a run
# over several batches with a renewal of the access token on the way, every row stored.
# Fails when memcheck finds an invalid access or a leak (definite, indirect or possible),
# or when the run itself goes wrong.
#
#   scripts/valgrind-run.sh [BUILD_DIR]      (default: build)
#
# BUILD_DIR must hold vornakell and vornakell-sim. VK_VALGRIND_DEVICES sets the number of
# devices (default 1100: three batches). Extra memcheck options go into VALGRIND_OPTS.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
# shellcheck source=tests/process.sh
source "$root/tests/process.sh"
devices=${VK_VALGRIND_DEVICES:-1100}
for tool in valgrind mariadb; do
  command -v "$tool" >/dev/null || {
    echo "$tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vornakell-valgrind.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  "$root/tests/mariadb.sh" stop "$work/db" || true
  rm -rf "$work"
}
trap cleanup EXIT

"$root/tests/mariadb.sh" start "$work/db"
# shellcheck disable=SC1091
. "$work/db/env"

# The token dies after 3 requests, so the run renews it at least once.
"$build/vornakell-sim" --password valgrind-pw --devices "$devices" --token-requests 3 \
  --port-file "$work/port" >"$work/sim.log" 2>&1 &
sim_pid=$!
port=$(port_in "$work/port")

set +e
valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
  --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
  --log-file="$work/memcheck.log" \
  "$build/vornakell" -host http://127.0.0.1 -p "$port" -pass valgrind-pw -mysql "$VK_DB_DSN" \
  -table aplus -mode strict >"$work/out" 2>&1
status=$?
set -e

cat "$work/out"
grep -E "ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|still reachable|in use at exit" \
  "$work/memcheck.log" | sed 's/^==[0-9]*== //'
rows=$(mariadb --no-defaults -S "$VK_DB_SOCKET" -uroot -B -N vornakell_test \
  -e "SELECT COUNT(*) FROM aplus")
echo "rows stored: $rows of $devices"

if [ "$status" -ne 0 ]; then
  [ "$status" -eq 99 ] && cat "$work/memcheck.log" >&2
  echo "valgrind run failed with status $status" >&2
  exit 1
fi
if [ "$rows" != "$devices" ]; then
  echo "expected $devices rows" >&2
  exit 1
fi
echo "memcheck clean"
