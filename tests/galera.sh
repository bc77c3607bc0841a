#!/usr/bin/env bash
# A private, throw-away Galera cluster for the tests and the benchmarks: three MariaDB nodes
# with the galera-4 provider and an HAProxy in front of them, all on loopback.
#
#   tests/galera.sh start DIR         create DIR, start the three nodes and the proxy, set them up
#   tests/galera.sh stop DIR          stop all of it and remove DIR
#   tests/galera.sh kill DIR N        kill node N (1-3) at once (SIGKILL), as a crash would
#   tests/galera.sh shutdown DIR N    shut node N down the regular way
#   tests/galera.sh restart DIR N     start node N again on its data and wait until it is in sync
#   tests/galera.sh heal DIR          make the cluster whole again: bring back a primary
#                                     component if quorum was lost, start every node that is down
#
# Nothing here touches the system's MariaDB or HAProxy services or their files. Joining nodes get
# their state by rsync: when run as root, its daemon drops to the user nobody, so the data
# directories are handed to that user before a node joins.
#
# After a successful start DIR holds (the first four as tests/mariadb.sh writes them, so that
# DIR and each DIR/nodeN can be used like one of its servers):
#   port, dsn         the proxy's port and the test user's connection string through it; the
#                     proxy sends each new connection to node 1, or to the next live one
#   socket, root.dsn  node 1's Unix socket and root's connection string over it
#   port2, dsn2       a second proxy port that prefers node 2, then node 3, then node 1
#   env               the same as shell assignments (VK_GALERA_DSN, VK_GALERA_DSN2, VK_GALERA_DIR)
#   nodeN/            node N (1-3): port, socket, dsn, root.dsn, mysqld.pid, error.log, data/
#   haproxy.cfg, haproxy.pid, haproxy.sock (admin socket)
# The database vornakell_test holds the table aplus; vk_native / native-pw may use it. The proxy's
# health check logs in as vk_check (no password, no rights).
set -euo pipefail

usage() {
  echo "usage: $0 start DIR | stop DIR | kill DIR N | shutdown DIR N | restart DIR N | heal DIR" >&2
  exit 2
}

NODES=(1 2 3)

source "$(dirname "${BASH_SOURCE[0]}")/process.sh"
# The shipped definition of the target table.
SQL_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../sql" && pwd)

sql() {
  local n="$1"
  shift
  mariadb --no-defaults --protocol=socket -S "$DIR/node$n/mysqld.sock" -uroot -B -N "$@"
}

status_of() {
  sql "$1" -e "SHOW GLOBAL STATUS LIKE '$2'" 2>/dev/null | cut -f2
}

# A free port (free_port) that this script has not handed out yet.
TAKEN=" "
unused_port() {
  local port
  while :; do
    port=$(free_port)
    case "$TAKEN" in *" $port "*) continue ;; esac
    TAKEN+="$port "
    echo "$port"
    return
  done
}

node_pid() { pid_of "$DIR/node$1/mysqld.pid"; }

# The options of node N; its ports are in DIR/nodeN.
node_opts() {
  local n="$1" d="$DIR/node$1" others="" m
  for m in "${NODES[@]}"; do
    others+="${others:+,}127.0.0.1:$(cat "$DIR/node$m/gport")"
  done
  OPTS=(
    --no-defaults --datadir="$d/data" --tmpdir="$d/tmp"
    --socket="$d/mysqld.sock" --pid-file="$d/mysqld.pid" --log-error="$d/error.log"
    --port="$(cat "$d/port")" --bind-address=127.0.0.1 --skip-networking=0
    --skip-name-resolve --skip-log-bin --performance-schema=OFF
    --innodb-buffer-pool-size=32M --innodb-log-file-size=16M --innodb-log-buffer-size=1M
    --innodb-flush-log-at-trx-commit=2 --innodb-use-native-aio=0 --innodb-doublewrite=0
    --key-buffer-size=64K --aria-pagecache-buffer-size=1M --query-cache-size=0
    --max-connections=500 --max-connect-errors=100000
    --binlog-format=ROW --innodb-autoinc-lock-mode=2
    --wsrep-on=ON --wsrep-provider=/usr/lib/galera/libgalera_smm.so
    --wsrep-cluster-name=vornakell_test --wsrep-node-name="node$n"
    --wsrep-cluster-address="gcomm://$others"
    --wsrep-node-address="127.0.0.1:$(cat "$d/gport")"
    --wsrep-node-incoming-address="127.0.0.1:$(cat "$d/port")"
    --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:$(cat "$d/sstport")"
    --wsrep-slave-threads=2
    # A killed node is given up after 3 s instead of 5 (then the others commit again).
    --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$(cat "$d/gport");ist.recv_addr=127.0.0.1:$(cat "$d/istport");gcache.size=64M;evs.keepalive_period=PT0.5S;evs.inactive_check_period=PT0.5S;evs.suspect_timeout=PT3S;evs.inactive_timeout=PT6S;evs.install_timeout=PT6S"
  )
  if [ "$(id -u)" -eq 0 ]; then
    OPTS+=(--user=root)
  fi
}

# Waits until node N takes statements as a synced member of the primary component.
wait_synced() {
  local n="$1" pid="$2"
  for _ in $(seq 1200); do
    kill -0 "$pid" 2>/dev/null || return 1
    if [ "$(status_of "$n" wsrep_local_state_comment)" = Synced ] &&
      [ "$(status_of "$n" wsrep_ready)" = ON ]; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# The position (cluster uuid:seqno) up to which node N, which is not running, holds the
# cluster's history; empty when it holds none. After a crash only the storage engine knows it.
recovered_position() {
  local n="$1" d="$DIR/node$1"
  [ -e "$d/data/grastate.dat" ] || return 0
  node_opts "$n"
  mariadbd "${OPTS[@]}" --wsrep-recover --log-error="$d/recover.log" >/dev/null 2>&1 || true
  sed -n 's/.*WSREP: Recovered position: *\([-0-9a-f]*:-\{0,1\}[0-9]\{1,\}\).*/\1/p' \
    "$d/recover.log" | tail -1
}

# Starts node N (with --wsrep-new-cluster when the second argument says so) and waits until it
# is synced. A node that crashed starts from its recovered position, so that it needs only the
# write sets it missed (IST) instead of a whole copy. Returns 3 when one of its ports was taken.
launch() {
  local n="$1" new="$2" d="$DIR/node$1" position
  position=$(recovered_position "$n")
  node_opts "$n"
  [ -n "$position" ] && OPTS+=(--wsrep-start-position="$position")
  [ "$new" = yes ] && OPTS+=(--wsrep-new-cluster)
  if [ "$(id -u)" -eq 0 ]; then
    chown -R nobody:nogroup "$d/data"
  fi
  : >"$d/error.log"
  rm -f "$d/mysqld.pid"
  setsid mariadbd "${OPTS[@]}" </dev/null >/dev/null 2>&1 &
  local pid=$!
  echo "$pid" >"$d/mysqld.pid.start"
  if wait_synced "$n" "$pid"; then
    echo "$pid" >"$d/mysqld.pid"
    return 0
  fi
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if grep -q "Address already in use" "$d/error.log"; then
    return 3
  fi
  echo "node $n did not come up:" >&2
  tail -40 "$d/error.log" >&2
  return 1
}

new_ports() {
  local d="$DIR/node$1" f
  for f in port gport istport sstport; do unused_port >"$d/$f"; done
}

start_proxy() {
  local p1 p2 p3 pp pp2
  p1=$(cat "$DIR/node1/port")
  p2=$(cat "$DIR/node2/port")
  p3=$(cat "$DIR/node3/port")
  for _ in $(seq 10); do
    pp=$(unused_port)
    pp2=$(unused_port)
    cat >"$DIR/haproxy.cfg" <<EOF
global
  maxconn 2000
  stats socket $DIR/haproxy.sock mode 600 level admin

defaults
  mode tcp
  timeout connect 2s
  timeout client 1h
  timeout server 1h
  timeout check 1s
  retries 3
  option redispatch
  default-server inter 300ms fall 2 rise 2 on-marked-down shutdown-sessions

listen vornakell
  bind 127.0.0.1:$pp
  option mysql-check user vk_check post-41
  server node1 127.0.0.1:$p1 check
  server node2 127.0.0.1:$p2 check backup
  server node3 127.0.0.1:$p3 check backup

listen vornakell2
  bind 127.0.0.1:$pp2
  option mysql-check user vk_check post-41
  server node2 127.0.0.1:$p2 check
  server node3 127.0.0.1:$p3 check backup
  server node1 127.0.0.1:$p1 check backup
EOF
    if /usr/sbin/haproxy -f "$DIR/haproxy.cfg" -D -p "$DIR/haproxy.pid" \
      >"$DIR/haproxy.log" 2>&1; then
      echo "$pp" >"$DIR/port"
      echo "$pp2" >"$DIR/port2"
      return 0
    fi
    grep -q "cannot bind" "$DIR/haproxy.log" || break
  done
  cat "$DIR/haproxy.log" >&2
  return 1
}

# Waits until the proxy sees node N up (or, with "DOWN", down) on both of its ports.
proxy_sees() {
  local n="$1" want="${2:-UP}"
  for _ in $(seq 100); do
    local states
    states=$(echo "show servers state" | socat - "UNIX-CONNECT:$DIR/haproxy.sock" 2>/dev/null |
      awk -v s="node$n" '$4 == s { print $6 }' | sort -u)
    # Operational state 2 is up, 0 down.
    if { [ "$want" = UP ] && [ "$states" = 2 ]; } || { [ "$want" = DOWN ] && [ "$states" = 0 ]; }; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

proxy_up() {
  proxy_sees "$1" || {
    echo "the proxy does not see node $1 up" >&2
    return 1
  }
}

start_node() {
  local n="$1" new="${2:-no}" rc copied=no
  for _ in $(seq 5); do
    rc=0
    launch "$n" "$new" || rc=$?
    [ "$rc" -eq 0 ] && return 0
    if [ "$rc" -eq 3 ]; then
      # Once the proxy sends to its ports, a node keeps them.
      if [ -e "$DIR/haproxy.cfg" ]; then
        echo "node $n: one of its ports is taken:" >&2
        tail -40 "$DIR/node$n/error.log" >&2
        return 1
      fi
      new_ports "$n"
      continue
    fi
    # A joiner that could not come back from its own state (it died or never synced) is given
    # a whole copy from a donor on its second try.
    [ "$new" = no ] && [ "$copied" = no ] || return "$rc"
    copied=yes
    echo "node $n: trying again with a whole state transfer" >&2
    rm -f "$DIR/node$n/data/grastate.dat" "$DIR/node$n/data/gvwstate.dat" \
      "$DIR/node$n/data/galera.cache"
    # Killed while it was a member, it may have taken the others' quorum with it.
    ensure_primary
  done
  return 1
}

# Runs `$1 N` for each node N given, all at once: nodes that join together wait for a donor
# in turn.
start_all() {
  local run="$1" n pids=() failed=0
  shift
  for n in "$@"; do
    "$run" "$n" &
    pids+=($!)
  done
  for n in "${pids[@]}"; do wait "$n" || failed=1; done
  return "$failed"
}

start() {
  local dir="$1" n
  stop "$dir"
  if [ -e "$dir" ] && [ -n "$(ls -A "$dir" 2>/dev/null)" ]; then
    echo "$dir exists and was not made by $0" >&2
    exit 1
  fi
  mkdir -p "$dir"
  touch "$dir/.vornakell-galera"
  DIR=$(cd "$dir" && pwd)
  for n in "${NODES[@]}"; do
    mkdir -p "$DIR/node$n/data" "$DIR/node$n/tmp"
    new_ports "$n"
  done
  chmod 755 "$DIR"
  # Node 1 starts the cluster on data of its own; the others join it and get theirs by rsync.
  node_opts 1
  mariadb-install-db "${OPTS[@]}" --skip-test-db --auth-root-authentication-method=normal \
    >"$DIR/node1/install.log" 2>&1 || {
    cat "$DIR/node1/install.log" >&2
    exit 1
  }
  start_node 1 yes
  sql 1 -e "CREATE DATABASE vornakell_test"
  sql 1 vornakell_test <"$SQL_DIR/aplus.sql"
  sql 1 <<'EOF'
CREATE USER vk_native@'%' IDENTIFIED VIA mysql_native_password USING PASSWORD('native-pw');
GRANT ALL ON vornakell_test.* TO vk_native@'%';
CREATE USER vk_check@'127.0.0.1';
EOF
  start_all start_node 2 3
  start_proxy
  for n in "${NODES[@]}"; do proxy_up "$n"; done

  local pp pp2
  pp=$(cat "$DIR/port")
  pp2=$(cat "$DIR/port2")
  for n in "${NODES[@]}"; do
    local d="$DIR/node$n"
    echo "$d/mysqld.sock" >"$d/socket"
    echo "vk_native:native-pw@tcp(127.0.0.1:$(cat "$d/port"))/vornakell_test" >"$d/dsn"
    echo "root@unix($d/mysqld.sock)/vornakell_test" >"$d/root.dsn"
  done
  echo "$DIR/node1/mysqld.sock" >"$DIR/socket"
  echo "vk_native:native-pw@tcp(127.0.0.1:$pp)/vornakell_test" >"$DIR/dsn"
  echo "vk_native:native-pw@tcp(127.0.0.1:$pp2)/vornakell_test" >"$DIR/dsn2"
  cp "$DIR/node1/root.dsn" "$DIR/root.dsn"
  {
    echo "VK_GALERA_DIR='$DIR'"
    echo "VK_GALERA_DSN='$(cat "$DIR/dsn")'"
    echo "VK_GALERA_DSN2='$(cat "$DIR/dsn2")'"
  } >"$DIR/env"
}

stop() {
  local dir="$1" pid n
  [ -e "$dir/.vornakell-galera" ] || return 0
  DIR=$(cd "$dir" && pwd)
  if pid=$(pid_of "$DIR/haproxy.pid"); then end_process "$pid"; fi
  for n in "${NODES[@]}"; do
    for f in mysqld.pid mysqld.pid.start; do
      if pid=$(pid_of "$DIR/node$n/$f"); then end_process "$pid" KILL; fi
    done
  done
  # Only ever remove a directory that this script made.
  rm -rf "$DIR"
}

kill_node() {
  local pid
  if pid=$(node_pid "$1"); then end_process "$pid" "$2"; fi
  rm -f "$DIR/node$1/mysqld.pid"
  proxy_sees "$1" DOWN
}

restart_node() {
  local n="$1"
  node_pid "$n" >/dev/null && return 0
  start_node "$n"
  proxy_up "$n"
}


# The nodes that run.
live_nodes() {
  local n
  for n in "${NODES[@]}"; do
    if node_pid "$n" >/dev/null; then echo "$n"; fi
  done
}

# Waits (up to 30 s) until no live node counts more members than there are live nodes: a node
# goes on calling itself part of a primary component for a few seconds after the others died,
# until it has declared them gone.
settle() {
  local live n size settled
  live=$(live_nodes | wc -l)
  for _ in $(seq 300); do
    settled=yes
    for n in $(live_nodes); do
      size=$(status_of "$n" wsrep_cluster_size)
      [ -n "$size" ] && [ "$size" -le "$live" ] || settled=no
    done
    [ "$settled" = yes ] && return 0
    sleep 0.1
  done
  return 1
}

# Makes sure that a primary component runs. A live node that has lost quorum declares itself
# one (it holds every committed write set, as nothing commits without quorum); with no live
# node the one with the longest history starts a new cluster.
ensure_primary() {
  local n best=-2 seq primary=""
  settle || true
  for n in $(live_nodes); do
    [ "$(status_of "$n" wsrep_cluster_status)" = Primary ] && return 0
  done
  n=$(live_nodes | head -n 1)
  if [ -n "$n" ]; then
    sql "$n" -e "SET GLOBAL wsrep_provider_options='pc.bootstrap=YES'"
    wait_synced "$n" "$(node_pid "$n")"
    return
  fi
  for n in "${NODES[@]}"; do
    seq=$(recovered_position "$n")
    seq=${seq##*:}
    if [ -n "$seq" ] && [ "$seq" -gt "$best" ]; then
      best=$seq
      primary=$n
    fi
  done
  sed -i 's/^safe_to_bootstrap: 0/safe_to_bootstrap: 1/' "$DIR/node$primary/data/grastate.dat"
  start_node "$primary" yes
}

heal() {
  local n
  # One joiner at a time, each against a primary component that is whole but for it.
  for n in "${NODES[@]}"; do
    ensure_primary
    restart_node "$n"
  done
}

[ $# -ge 2 ] || usage
case "$1" in
  start) start "$2" ;;
  stop) stop "$2" ;;
  kill | shutdown | restart | heal)
    [ -e "$2/.vornakell-galera" ] || {
      echo "$2 is not a cluster of $0" >&2
      exit 1
    }
    DIR=$(cd "$2" && pwd)
    case "$1" in
      kill) kill_node "${3:?node number}" KILL ;;
      shutdown) kill_node "${3:?node number}" TERM ;;
      restart) restart_node "${3:?node number}" ;;
      heal) heal ;;
    esac
    ;;
  *) usage ;;
esac
