# shellcheck shell=bash
# Process and port helpers of the test, demo and bench scripts; sourced.

# Prints the pid that FILE holds when that process is alive.
pid_of() {
  local file="$1" pid
  [ -s "$file" ] || return 1
  pid=$(cat "$file")
  kill -0 "$pid" 2>/dev/null || return 1
  echo "$pid"
}

# Sends SIGNAL (default TERM) to PID and waits up to 15 s for it to go, then kills it.
end_process() {
  local pid="$1" signal="${2:-TERM}"
  kill "-$signal" "$pid" 2>/dev/null || true
  for _ in $(seq 150); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

# Waits up to 10 s for a server to write its port into FILE, then prints the port.
port_in() {
  for _ in $(seq 100); do
    [ -s "$1" ] && break
    sleep 0.1
  done
  cat "$1"
}

# Prints a TCP port of 127.0.0.1 that nothing uses now and that the kernel never hands out to an
# outgoing connection (it lies outside net.ipv4.ip_local_port_range). A port in that range can
# be taken by any client's connection, or its TIME_WAIT, whenever its server is not listening:
# a server that is restarted, or one that listens only now and then, as a Galera node does for
# its state transfers, would then fail to bind it.
free_port() {
  local lo hi port
  read -r lo hi </proc/sys/net/ipv4/ip_local_port_range
  while :; do
    port=$((10000 + (RANDOM * 32768 + RANDOM) % 55536))
    [ "$port" -ge "$lo" ] && [ "$port" -le "$hi" ] && continue
    ss -Htan "( sport = :$port )" 2>/dev/null | grep -q . && continue
    echo "$port"
    return
  done
}
