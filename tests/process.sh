# shellcheck shell=bash
# Process helpers of the test, demo and bench scripts; sourced.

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
