#!/usr/bin/env bash
# The bench command: builds the benchmark programs (Release) in BUILD_DIR, starts a private
# MariaDB with MariaDB's own sizes (tests/mariadb.sh --size production, which also sets
# innodb_flush_log_at_trx_commit=2), runs the scenarios and the reply-parse benchmark, prints
# one table per scenario and a table of the targets, and removes the server again.
#
#   bash bench/run.sh [BUILD_DIR] [--runs N] [--devices N] [--small N]   (BUILD_DIR: build-bench)
#   bash bench/run.sh [BUILD_DIR] --only S5 [--runs N]   (S5 "flaky platform" alone, about 40 s a run)
#   bash bench/run.sh [BUILD_DIR] --only S6 [--runs N]   (S6 "bad devices" alone, about two minutes a run)
#   bash bench/run.sh [BUILD_DIR] --only S7 [--runs N]   (S7 "history" alone, about 35 s a run)
#   bash bench/run.sh [BUILD_DIR] --only S8 [--runs N]   (S8 "read path" alone, about 5 s a run)
#   bash bench/run.sh [BUILD_DIR] --only S9 [--runs N]   (S9 "script" alone, about 25 s a run)
#
# S9 runs bench/history_peer.py with the system's Python, requests and PyMySQL (the Debian
# packages python3-requests and python3-pymysql, installed here when they are missing).
#
# With the defaults (5 runs of 100 000 devices) it takes about 4 minutes on a quiet 2-core
# machine, the build not counted; S4 ("remote platform": an answer-time tail and a slow link,
# against the simulator's own limits) adds about 17 s a run of that.
set -euo pipefail
cd "$(dirname "$0")/.."
build="build-bench"
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  build=$1
  shift
fi
case " $* " in
  *" --only S9 "*) need_peer=1 ;;
  *" --only "*) need_peer="" ;;
  *) need_peer=1 ;;
esac
if [ -n "$need_peer" ] && ! /usr/bin/python3 -c 'import requests, pymysql' 2>/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y python3-requests python3-pymysql >/dev/null
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVK_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target vornakell-bench vornakell-parse-bench >/dev/null

db="$PWD/$build/bench-mariadb"
trap 'tests/mariadb.sh stop "$db"' EXIT
tests/mariadb.sh start "$db" --size production

echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: nproc $(nproc),$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2), $(mariadbd --version | cut -d' ' -f2-4)"
echo "command: bash bench/run.sh $build $*"
"$build/bench/vornakell-bench" --db "$db" "$@"
echo
case " $* " in *" --only "*) exit 0 ;; esac

# Repetitions of the two benchmarks in random order, so that a change of load meets both.
"$build/bench/vornakell-parse-bench" --benchmark_repetitions=9 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
bash bench/galera.sh "$build" "$@"
