#!/usr/bin/env bash
# The main job end to end on embedded defaults: starts the platform simulator (thousands of
# devices) and a private MariaDB with the reference table, runs vornakell against both,
# shows the summary and a few stored rows, and cleans everything up.
#   DEVICES=20000 DATE=last7days bash scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=tests/process.sh
source tests/process.sh
devices=${DEVICES:-5000}
date=${DATE:-last30days}

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target vornakell vornakell-sim

work=$(mktemp -d /tmp/vornakell-demo.XXXXXX)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  bash "$root/tests/mariadb.sh" stop "$work/db" || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== starting a private MariaDB"
bash tests/mariadb.sh start "$work/db"
# shellcheck disable=SC1091
source "$work/db/env"

echo "== starting the platform simulator with $devices devices"
password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
build/vornakell-sim --devices "$devices" --duplicates 25 --missing-every 97 \
  --password "$password" --port 0 --port-file "$work/sim.port" >"$work/sim.log" 2>&1 &
sim_pid=$!
port=$(port_in "$work/sim.port")

echo "== vornakell -date $date"
set +e
build/vornakell -host http://127.0.0.1 -p "$port" -user admin -pass "$password" \
  -date "$date" -mysql "$VK_DB_DSN" -table aplus
status=$?
set -e
echo "== exit status $status"

echo "== stored rows"
mariadb --no-defaults -S "$VK_DB_SOCKET" -uroot vornakell_test --table \
  -e "SELECT COUNT(*) AS devices, FROM_UNIXTIME(MAX(ts)) AS latest FROM aplus;
      SELECT * FROM aplus ORDER BY modem_id LIMIT 5;"
exit "$status"
