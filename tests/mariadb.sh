#!/usr/bin/env bash
# A private, throw-away MariaDB server for the tests, the demo and the benchmarks.
#
#   tests/mariadb.sh start DIR [--tls] [--size test|production]
#                                        create DIR, start a server there, set it up
#   tests/mariadb.sh stop DIR            stop that server and remove DIR
#
# The server runs as its own process on DIR/mysqld.sock and on a free port of 127.0.0.1; it
# never touches the system's MariaDB service or its files. With --tls it offers TLS with a
# self-signed certificate made at start. --size test (the default) gives a small server that
# starts fast: 16 MiB buffer pool, 8 MiB redo log, no doublewrite, no native AIO. --size
# production keeps MariaDB's own sizes, as a server that users run has them (the benchmarks
# measure against it). Both write the redo log to disk once a second rather than at each
# commit (innodb_flush_log_at_trx_commit=2), so that no figure measures the disk's syncs.
# After a successful start DIR holds:
#   port      the TCP port            socket    the Unix socket path
#   dsn       connection string of the test user (native password) over TCP
#   root.dsn  connection string of root over the Unix socket
#   env       the same as shell assignments (VK_DB_PORT, VK_DB_SOCKET, VK_DB_DSN, VK_DB_ROOT_DSN)
# The database vornakell_test holds the table aplus of sql/aplus.sql. Accounts (all with access
# to it):
#   vk_native / native-pw   native password
#   vk_old    / old-pw      old pre-4.1 password (only when the server accepts one)
#   vk_ed     / ed-pw       ed25519, a login method the tool does not speak
set -euo pipefail

usage() {
  echo "usage: $0 start DIR [--tls] [--size test|production] | stop DIR" >&2
  exit 2
}

source "$(dirname "${BASH_SOURCE[0]}")/process.sh"
# The shipped definition of the target table, which every test's table copies.
SQL_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../sql" && pwd)

stop() {
  local dir="$1" pid
  if pid=$(pid_of "$dir/mysqld.pid"); then end_process "$pid"; fi
  # Only ever remove a directory that this script made.
  if [ -e "$dir/.vornakell-mariadb" ]; then
    rm -rf "$dir"
  fi
}

sql() {
  mariadb --no-defaults --protocol=socket -S "$DIR/mysqld.sock" -uroot "$@"
}

start() {
  local dir="$1" tls="$2" size="$3"
  stop "$dir"
  if [ -e "$dir" ] && [ -n "$(ls -A "$dir" 2>/dev/null)" ]; then
    echo "$dir exists and was not made by $0" >&2
    exit 1
  fi
  mkdir -p "$dir/data" "$dir/tmp"
  touch "$dir/.vornakell-mariadb"
  DIR=$(cd "$dir" && pwd)

  local -a opts=(
    --no-defaults --datadir="$DIR/data" --tmpdir="$DIR/tmp"
    --socket="$DIR/mysqld.sock" --pid-file="$DIR/mysqld.pid" --log-error="$DIR/error.log"
    --skip-name-resolve --skip-log-bin --performance-schema=OFF
    --innodb-flush-log-at-trx-commit=2
    --max-connections=500 --max-connect-errors=100000 --secure-auth=OFF
  )
  if [ "$size" = test ]; then
    opts+=(
      --innodb-buffer-pool-size=16M --innodb-log-file-size=8M --innodb-log-buffer-size=1M
      --innodb-use-native-aio=0 --innodb-doublewrite=0
      --key-buffer-size=64K --aria-pagecache-buffer-size=1M --query-cache-size=0
    )
  fi
  if [ "$(id -u)" -eq 0 ]; then
    opts+=(--user=root)
  fi
  if [ "$tls" = yes ]; then
    mkdir -p "$DIR/tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
      -keyout "$DIR/tls/key.pem" -out "$DIR/tls/cert.pem" 2>"$DIR/tls/openssl.log"
    opts+=(--ssl-cert="$DIR/tls/cert.pem" --ssl-key="$DIR/tls/key.pem")
  fi

  mariadb-install-db "${opts[@]}" --skip-test-db --auth-root-authentication-method=normal \
    >"$DIR/install.log" 2>&1 || {
    cat "$DIR/install.log" >&2
    exit 1
  }

  # mariadbd cannot pick a free port by itself (port 0 means its default), so try free ports
  # until one binds.
  local port pid ready
  for _ in $(seq 20); do
    port=$(free_port)
    : >"$DIR/error.log"
    setsid mariadbd "${opts[@]}" --port="$port" --bind-address=127.0.0.1 --skip-networking=0 \
      </dev/null >/dev/null 2>&1 &
    pid=$!
    ready=no
    for _ in $(seq 300); do
      if ! kill -0 "$pid" 2>/dev/null; then
        break
      fi
      if [ -S "$DIR/mysqld.sock" ] && sql -e "SELECT 1" >/dev/null 2>&1; then
        ready=yes
        break
      fi
      sleep 0.1
    done
    [ "$ready" = yes ] && break
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    if ! grep -q "Address already in use" "$DIR/error.log"; then
      cat "$DIR/error.log" >&2
      exit 1
    fi
  done
  if [ "$ready" != yes ]; then
    echo "no free port found for mariadbd" >&2
    exit 1
  fi
  echo "$pid" >"$DIR/mysqld.pid"

  sql -e "CREATE DATABASE vornakell_test"
  sql vornakell_test <"$SQL_DIR/aplus.sql"
  sql <<'EOF'
CREATE USER vk_native@'%' IDENTIFIED VIA mysql_native_password USING PASSWORD('native-pw');
GRANT ALL ON vornakell_test.* TO vk_native@'%';
INSTALL SONAME 'auth_ed25519';
CREATE USER vk_ed@'%' IDENTIFIED VIA ed25519 USING PASSWORD('ed-pw');
GRANT ALL ON vornakell_test.* TO vk_ed@'%';
EOF
  # The old pre-4.1 hash: not every server build still accepts it.
  sql -e "SET SESSION old_passwords=1;
          CREATE USER vk_old@'%' IDENTIFIED BY 'old-pw';
          GRANT ALL ON vornakell_test.* TO vk_old@'%';" 2>/dev/null || true

  echo "$port" >"$DIR/port"
  echo "$DIR/mysqld.sock" >"$DIR/socket"
  echo "vk_native:native-pw@tcp(127.0.0.1:$port)/vornakell_test" >"$DIR/dsn"
  echo "root@unix($DIR/mysqld.sock)/vornakell_test" >"$DIR/root.dsn"
  {
    echo "VK_DB_PORT=$port"
    echo "VK_DB_SOCKET='$DIR/mysqld.sock'"
    echo "VK_DB_DSN='$(cat "$DIR/dsn")'"
    echo "VK_DB_ROOT_DSN='$(cat "$DIR/root.dsn")'"
  } >"$DIR/env"
}

[ $# -ge 2 ] || usage
case "$1" in
  start)
    dir=$2 tls=no size=test
    shift 2
    while [ $# -gt 0 ]; do
      case "$1" in
        --tls) tls=yes ;;
        --size)
          [ $# -ge 2 ] || usage
          case "$2" in test | production) size=$2 ;; *) usage ;; esac
          shift
          ;;
        *) usage ;;
      esac
      shift
    done
    start "$dir" "$tls" "$size"
    ;;
  stop) stop "$2" ;;
  *) usage ;;
esac
