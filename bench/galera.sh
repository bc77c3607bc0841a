#!/usr/bin/env bash
# G1 "cluster": 20 000 devices (--g1-devices) through the proxy to a private three-node Galera cluster
# (tests/galera.sh), in the default store mode and in the bulk mode; each run into a fresh
# table. Prints one table: wall time, the collector's CPU, the CPU of all three nodes and of
# the proxy, and the write sets that the cluster replicated (wsrep_replicated, summed over
# the nodes) with their bytes.
#
#   bash bench/galera.sh [BUILD_DIR] [--runs N] [--g1-devices N]   (BUILD_DIR: build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tests/process.sh
source tests/process.sh
build=build-bench
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  build=$1
  shift
fi
runs=3
devices=20000
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2 ;;
    --g1-devices) devices=$2 ;;
    *) ;; # the options of bench/run.sh that do not concern this scenario
  esac
  shift
  [ $# -gt 0 ] && shift || true
done
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVK_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target vornakell vornakell-sim >/dev/null

work="$PWD/$build/bench-galera-work"
cluster="$PWD/$build/bench-galera"
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  tests/galera.sh stop "$cluster"
  rm -rf "$work"
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work"
tests/galera.sh start "$cluster"

"$build/vornakell-sim" --devices "$devices" --password bench-pw --port-file "$work/port" \
  >"$work/sim.log" 2>&1 &
sim_pid=$!
sim_port=$(port_in "$work/port")

sql() {
  mariadb --no-defaults -S "$cluster/node$1/mysqld.sock" -uroot -B -N vornakell_test -e "$2"
}
# CPU seconds (user + system) that the process of pid file $1 has used so far.
cpu_of() {
  local pid
  pid=$(cat "$1")
  awk -v t="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$pid/stat"
}
nodes_cpu() {
  local sum=0 n
  for n in 1 2 3; do sum=$(awk "BEGIN { print $sum + $(cpu_of "$cluster/node$n/mysqld.pid") }"); done
  echo "$sum"
}
# A global status counter summed over the nodes.
status_sum() {
  local sum=0 n
  for n in 1 2 3; do sum=$((sum + $(sql "$n" "SHOW GLOBAL STATUS LIKE '$1'" | cut -f2))); done
  echo "$sum"
}
two() { awk "BEGIN { printf \"%.2f\", $1 }"; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A fig
load_start=$(cat /proc/loadavg)
measures=(wall cpu nodes proxy ws wsbytes rows status)
for mode in default bulk; do
  params=""
  [ "$mode" = bulk ] && params="?bulk=true"
  for run in $(seq "$runs"); do
    sql 1 "DROP TABLE IF EXISTS g1; CREATE TABLE g1 LIKE aplus"
    n0=$(nodes_cpu)
    p0=$(cpu_of "$cluster/haproxy.pid")
    w0=$(status_sum wsrep_replicated)
    b0=$(status_sum wsrep_replicated_bytes)
    t0=$(date +%s.%N)
    status=0
    /usr/bin/time -f "%U %S" -o "$work/time" "$build/vornakell" -host http://127.0.0.1 \
      -p "$sim_port" -pass bench-pw -mysql "$(cat "$cluster/dsn")$params" -table g1 \
      -mode strict >"$work/out" 2>&1 || status=$?
    t1=$(date +%s.%N)
    fig[$mode,wall]+=" $(two "$t1 - $t0")"
    fig[$mode,cpu]+=" $(two "$(awk '{ s = $1 + $2 } END { print s }' "$work/time")")"
    fig[$mode,nodes]+=" $(two "$(nodes_cpu) - $n0")"
    fig[$mode,proxy]+=" $(two "$(cpu_of "$cluster/haproxy.pid") - $p0")"
    fig[$mode,ws]+=" $(($(status_sum wsrep_replicated) - w0))"
    fig[$mode,wsbytes]+=" $(($(status_sum wsrep_replicated_bytes) - b0))"
    fig[$mode,rows]+=" $(sql 1 "SELECT COUNT(*) FROM g1")"
    fig[$mode,status]+=" $status"
    if [ "$status" -ne 0 ]; then
      echo "$mode run $run ended with status $status: $(tail -c 300 "$work/out")" >&2
    fi
  done
done

label() {
  case "$1" in
    wall) echo "wall s" ;;
    cpu) echo "client CPU s (user+sys)" ;;
    nodes) echo "CPU s of the 3 nodes" ;;
    proxy) echo "proxy CPU s" ;;
    ws) echo "write sets replicated" ;;
    wsbytes) echo "write set bytes replicated" ;;
    rows) echo "rows in the table" ;;
    status) echo "exit status" ;;
  esac
}
echo "G1 \"cluster\": $devices devices through the proxy to 3 Galera nodes, yesterday, $runs runs"
echo "load average at start: $load_start, at end: $(cat /proc/loadavg)"
printf '| %-38s | %-7s | %10s | %s\n' measure mode median runs
printf '|%s|%s|%s|%s\n' "----------------------------------------" "---------" "------------" "-----"
for m in "${measures[@]}"; do
  for mode in default bulk; do
    printf '| %-38s | %-7s | %10s |%s\n' "$(label "$m")" "$mode" \
      "$(echo "${fig[$mode,$m]}" | median)" "${fig[$mode,$m]}"
  done
done
for m in nodes ws; do
  d=$(echo "${fig[default,$m]}" | median)
  b=$(echo "${fig[bulk,$m]}" | median)
  printf '| %-38s | %-7s | %10s |\n' "$(label "$m"): bulk / default" "" \
    "$(awk "BEGIN { printf \"%.4f\", $b / $d }")"
done
