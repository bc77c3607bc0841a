#!/usr/bin/env bash
# Cross-builds vornakell for 32-bit ARM (Debian armhf) and checks the result under qemu.
#
#   bash scripts/build-armhf.sh
#
# 1. Installs what is missing (apt-get): Debian's cross toolchain, qemu-arm, the :armhf
#    builds of the libraries, and what the host needs for the simulator and MariaDB.
# 2. libmariadb-dev is not co-installable for two architectures, so its armhf build is
#    unpacked into build-armhf/sysroot instead (the amd64 build stays installed); its
#    run-time library comes from apt as usual.
# 3. Builds the simulator for this machine (build-armhf/host) and the project for armhf
#    with cmake/armhf.cmake (build-armhf/arm), the tool with a 64-bit time_t: it must call
#    the C library's 64-bit time functions only, and none of the C++ library's that read or
#    convert calendar time (that library has a 32-bit time_t).
# 4. Runs the armhf tests under qemu-arm through ctest. The end-to-end test programs,
#    which start the armhf tool as a child process, host scripts such as the valgrind
#    run, two tests whose time limits assume native speed and the tests that need what the
#    emulator does not give (a death test's own process, TCP_INFO) are left out and named
#    (see unit_tests); step 5 runs the armhf tool end to end instead.
# 5. One end-to-end run: the simulator and a private MariaDB on this machine, the armhf
#    vornakell under qemu-arm against them. Prints the binary's size and peak RSS.
# 6. Bounds: a million devices whose batches all end at once, the armhf tool under qemu-arm;
#    its output, status, threads and mapped memory are checked.
# 7. Builds the armhf Debian package (build-armhf/arm/vornakell_*_armhf.deb) and checks it
#    (scripts/check-package.sh: lintian, the upgrades, systemd-analyze verify).
#
# Environment: VK_E2E_DEVICES (5000), VK_E2E_DATE (last30days), JOBS (2).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tests/process.sh
source "$ROOT/tests/process.sh"
OUT=$ROOT/build-armhf
HOST=$OUT/host
ARM=$OUT/arm
SYSROOT=$OUT/sysroot
TRIPLET=arm-linux-gnueabihf
JOBS=${JOBS:-2}
DEVICES=${VK_E2E_DEVICES:-5000}
DATE=${VK_E2E_DATE:-last30days}
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

say() { printf '\n== %s\n' "$*"; }

install_packages() {
  say "packages"
  dpkg --print-foreign-architectures | grep -qx armhf || $SUDO dpkg --add-architecture armhf
  local qemu=qemu-user
  command -v qemu-arm-static >/dev/null && ! command -v qemu-arm >/dev/null && qemu=""
  # Apt runs only when something is missing; the list of armhf packages is then updated too.
  bash "$ROOT/scripts/install-deps.sh" crossbuild-essential-armhf $qemu time python3 file \
    libcurl4-openssl-dev:armhf libssl-dev:armhf zlib1g-dev:armhf \
    libgtest-dev:armhf libgmock-dev:armhf libcpp-httplib-dev:armhf \
    libmariadb3:armhf
}

# Unpacks the armhf -dev packages that apt cannot install beside their amd64 builds.
unpack_sysroot() {
  say "armhf sysroot for libmariadb-dev"
  local -A runtime=([libmariadb-dev]=libmariadb3)
  local want="" dev ver
  for dev in "${!runtime[@]}"; do
    # The same version as the installed run-time library.
    ver=$(dpkg-query -W -f='${Version}' "${runtime[$dev]}:armhf")
    want+="$dev:armhf=$ver "
  done
  if [ -f "$SYSROOT/.packages" ] && [ "$(cat "$SYSROOT/.packages")" = "$want" ]; then
    echo "up to date: $want"
    return
  fi
  rm -rf "$SYSROOT" "$OUT/debs"
  mkdir -p "$SYSROOT" "$OUT/debs"
  chown _apt "$OUT/debs" 2>/dev/null || true
  # shellcheck disable=SC2086
  (cd "$OUT/debs" && apt-get download -q $want)
  local deb
  for deb in "$OUT/debs"/*.deb; do
    dpkg-deb -x "$deb" "$SYSROOT"
  done
  local lib=$SYSROOT/usr/lib/$TRIPLET file
  # The run-time libraries installed in the system complete the development links.
  for dev in "${!runtime[@]}"; do
    dpkg-query -L "${runtime[$dev]}:armhf" | grep "^/usr/lib/$TRIPLET/[^/]*\.so[.0-9]*$" |
      while read -r file; do ln -sfn "$file" "$SYSROOT$file"; done
  done
  # pkg-config files name /usr; make them name the unpacked headers and links.
  sed -i -e "s|^prefix=/usr|prefix=$SYSROOT/usr|" \
         -e "s|=/usr/|=$SYSROOT/usr/|" "$lib"/pkgconfig/*.pc
  echo "$want" >"$SYSROOT/.packages"
}

build() {
  say "host build: simulator"
  cmake -S "$ROOT" -B "$HOST" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVK_TESTS=ON >/dev/null
  cmake --build "$HOST" --target vornakell-sim -j"$JOBS"

  say "armhf build"
  cmake -S "$ROOT" -B "$ARM" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/armhf.cmake" \
    -DVK_ARMHF_SYSROOT="$SYSROOT" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVK_TESTS=ON
  cmake --build "$ARM" -j"$JOBS"
  file "$ARM/vornakell"
  # Dates past 2038-01-19 need the 64-bit calendar functions (__localtime64_r, __mktime64);
  # an import of the 32-bit ones means that part of the tool was built with a 32-bit time_t.
  local imports
  imports=$("$TRIPLET-objdump" -T "$ARM/vornakell" | awk '{print $NF}')
  if ! grep -qx __localtime64_r <<<"$imports" || ! grep -qx __mktime64 <<<"$imports" ||
    grep -qxE 'localtime_r|mktime|time|gmtime_r|clock_gettime|gettimeofday' <<<"$imports"; then
    echo "the armhf tool calls 32-bit time functions of the C library" >&2
    return 1
  fi
  # The C++ library of the system was built with a 32-bit time_t: its functions that read the
  # calendar clock or convert calendar times (system_clock::now, a wait until a system_clock
  # time, the times of files) go wrong past 2038-01-19 whatever the tool is built with. Its
  # steady clock and its sleeps count time since boot and lengths of time, which stay far
  # below 2^31 seconds.
  local cxx32
  cxx32=$(c++filt <<<"$imports" | grep -E 'std::chrono::(_V2::)?system_clock::|std::filesystem::last_write_time|_M_futex_wait_until\(' || true)
  if [ -n "$cxx32" ]; then
    echo "the armhf tool calls functions of the C++ library that read or convert calendar time" \
      "with a 32-bit time_t:" >&2
    echo "$cxx32" >&2
    return 1
  fi
  echo "time functions: 64-bit only"
}

# Tests whose time limits assume native speed: under emulation the login before the
# slow request alone takes longer than the limit they set for the whole connection.
TIMING_TESTS='ConnectionTest.TheTimeLimitHoldsForRequests|DriverTervane7History.ReplySlowerThanTheTimeLimit'
# Tests that need what the emulator does not give its guest: a death test in a process of its
# own runs its armhf program again (exec needs binfmt_misc), and qemu-user hands back only an
# int of TCP_INFO, without the listen queue's length.
EMULATOR_GAPS='LoginStepDeathTest\..*|SimulatorStartTest.ListenQueueHoldsAWaveOfConnects'

unit_tests() {
  say "armhf tests under qemu-arm"
  # Run the armhf test programs (under the emulator) and the database fixtures. Left out,
  # and named: the end-to-end programs (and the Galera cluster's tests with their fixture),
  # which start the armhf tool as a child process
  # (it starts only where binfmt_misc hands armhf binaries to qemu, and even then qemu
  # shows its own command line in /proc and the elapsed seconds are not a board's: the
  # end-to-end run below covers them); host scripts that run the armhf build (valgrind);
  # the timing tests and the emulator gaps above.
  local picked
  picked=$(ctest --test-dir "$ARM" --show-only=json-v1 |
    TIMING="^($TIMING_TESTS)\$" GAPS="^($EMULATOR_GAPS)\$" python3 -c '
import json, os, re, sys
doc = json.load(sys.stdin)
tests = doc["tests"]
timing = re.compile(os.environ["TIMING"])
gaps = re.compile(os.environ["GAPS"])
run, spawning, scripts, slow, emulated = [], [], [], [], []
for i, t in enumerate(tests, 1):
    cmd = t.get("command", [])
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    if "galera" in props.get("LABELS", []):
        spawning.append(t["name"])
    elif props.keys() & {"FIXTURES_SETUP", "FIXTURES_CLEANUP"}:
        run.append(str(i))
    elif not cmd or "qemu-arm" not in os.path.basename(cmd[0]):
        scripts.append(t["name"])
    elif any(a.endswith("/e2e_test") for a in cmd):
        spawning.append(t["name"])
    elif timing.match(t["name"]):
        slow.append(t["name"])
    elif gaps.match(t["name"]):
        emulated.append(t["name"])
    else:
        run.append(str(i))
for why, names in (("start the armhf tool as a child process", spawning),
                   ("host scripts", scripts), ("time limits for native speed", slow),
                   ("not available under the emulator", emulated)):
    if names:
        print("left out (%s): %s" % (why, " ".join(names)), file=sys.stderr)
print(",".join(run))
')
  [ -n "$picked" ] || { echo "no tests found" >&2; return 1; }
  ctest --test-dir "$ARM" --output-on-failure -j"$JOBS" --timeout 900 -I "0,0,0,$picked"
}

E2E=$OUT/e2e
SIM_PID=""
cleanup() {
  if [ -n "$SIM_PID" ]; then
    kill "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
  fi
  [ -d "$E2E/db" ] && bash "$ROOT/tests/mariadb.sh" stop "$E2E/db" || true
}

# Starts the host simulator (password e2e-pw) with the given options, logging into DIR;
# sets SIM_PID and SIM_PORT.
SIM_PORT=""
start_sim() {
  local dir=$1
  shift
  "$HOST/vornakell-sim" --port 0 --port-file "$dir/sim.port" --password e2e-pw "$@" \
    >"$dir/sim.log" 2>&1 &
  SIM_PID=$!
  SIM_PORT=$(port_in "$dir/sim.port")
}

# The emulator with the armhf C library of the system (libc6:armhf), as in cmake/armhf.cmake.
qemu_command() {
  if command -v qemu-arm >/dev/null; then echo "qemu-arm -L /"; else echo "qemu-arm-static -L /"; fi
}

peak_rss_kb() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }

end_to_end() {
  say "end-to-end: host simulator ($DEVICES devices) + MariaDB, armhf vornakell under qemu-arm"
  rm -rf "$E2E"
  mkdir -p "$E2E"
  trap cleanup EXIT
  bash "$ROOT/tests/mariadb.sh" start "$E2E/db"
  start_sim "$E2E" --devices "$DEVICES" --duplicates 10
  local dsn status=0
  dsn=$(cat "$E2E/db/dsn")

  local -a qemu
  read -ra qemu <<<"$(qemu_command)"
  # The emulator's own share of the figure: the same binary doing next to nothing.
  /usr/bin/time -v -o "$E2E/time-usage.txt" "${qemu[@]}" "$ARM/vornakell" -h >/dev/null || true
  /usr/bin/time -v -o "$E2E/time-run.txt" "${qemu[@]}" "$ARM/vornakell" \
    -host http://127.0.0.1 -p "$SIM_PORT" -user admin -pass e2e-pw -date "$DATE" \
    -mysql "$dsn" -table aplus | tr '\r' '\n' | tee "$E2E/run.log" || true
  status=$(sed -n 's/.*Exit status: //p' "$E2E/time-run.txt")

  local rows unique
  rows=$(mariadb --no-defaults -S "$(cat "$E2E/db/socket")" -uroot -N \
    -e "SELECT COUNT(*) FROM vornakell_test.aplus")
  unique=$((DEVICES - 10))
  echo "exit status $status, rows stored $rows (expected $unique)"

  local size stripped run base
  size=$(stat -c %s "$ARM/vornakell")
  "$TRIPLET-strip" -o "$E2E/vornakell.stripped" "$ARM/vornakell"
  stripped=$(stat -c %s "$E2E/vornakell.stripped")
  run=$(peak_rss_kb "$E2E/time-run.txt")
  base=$(peak_rss_kb "$E2E/time-usage.txt")
  say "figures (armhf)"
  echo "binary size:   $size bytes as built (with debug info), $stripped bytes stripped (as packaged)"
  echo "peak RSS:      $run KiB for the run under qemu-arm ($DEVICES devices, -date $DATE)"
  echo "               $base KiB for 'vornakell -h' under qemu-arm (emulator and start-up)"
  echo "               ~$((run - base)) KiB grown during the run"
  cleanup
  trap - EXIT
  [ "$status" = 0 ] && [ "$rows" = "$unique" ]
}

# A million devices whose batches all end at once (a bad date selector; a platform that answers
# every batch with an empty array), as the board runs them: a finished batch thread must be
# joined as the run goes, or the 8 MiB stacks of the ended ones (15 GiB for a million devices)
# fill the 32-bit address space and the run aborts. Sampled every millisecond: the emulator's
# threads (the tool's main thread, the run's thread, at most 21 batch workers and the emulator's
# own RCU thread)
# and the guest's mapped memory, which qemu-user keeps in the host's lowest 4 GiB (only what the
# guest can reach counts: reserved and guard pages are not).
BOUNDS_DEVICES=1000000
bounds() {
  say "bounds: $BOUNDS_DEVICES devices whose batches end at once, armhf vornakell under qemu-arm"
  local dir=$OUT/bounds
  rm -rf "$dir"
  mkdir -p "$dir"
  trap cleanup EXIT
  start_sim "$dir" --devices "$BOUNDS_DEVICES" \
    --fault "path=/driver_tervane7/api/report/history,body=empty"
  local -a qemu
  read -ra qemu <<<"$(qemu_command)"
  local status=0
  python3 - "$SIM_PORT" "$BOUNDS_DEVICES" "$ARM/vornakell" "${qemu[@]}" <<'EOF' || status=$?
import os, subprocess, sys, threading, time

port, devices, tool, qemu = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
batches = (devices + 511) // 512
total = "0/%d(0.000000%%)\n" % devices
PF_EXITING = 0x4
MAX_THREADS = 1 + 1 + 21 + 1
MAX_GUEST_MIB = 512

def running_threads(pid):
    # The kernel's Threads, or the tasks not in exit if fewer: a joined thread stays in the
    # first until its exit is through.
    kernel = exiting = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                kernel = int(line.split()[1])
    tasks = os.listdir("/proc/%d/task" % pid)
    for tid in tasks:
        with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
            flags = int(f.read().rsplit(")", 1)[1].split()[6])
        exiting += bool(flags & PF_EXITING)
    return min(kernel, len(tasks) - exiting)

def guest_mib(pid):
    size = 0
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            span, perms = line.split()[:2]
            start, end = (int(x, 16) for x in span.split("-"))
            if end <= 1 << 32 and perms != "---p":
                size += end - start
    return size >> 20

failed = False
for date, want_status, want_out in (
        ("Yesterday", 78, "Wrong date format: Yesterday" * (2 * batches) + total),
        ("yesterday", 0, total)):
    proc = subprocess.Popen(qemu + [tool, "-host", "http://127.0.0.1", "-p", port, "-user", "admin",
                                    "-pass", "e2e-pw", "-date", date, "-mode", "strict"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    most = [0, 0]
    def sample():
        while proc.poll() is None:
            try:
                most[0] = max(most[0], running_threads(proc.pid))
                most[1] = max(most[1], guest_mib(proc.pid))
            except (OSError, IndexError, ValueError):
                pass  # the process ended while it was read
            time.sleep(0.001)
    sampler = threading.Thread(target=sample)
    sampler.start()
    out, err = proc.communicate()
    sampler.join()
    good = (proc.returncode == want_status and out == want_out and 0 < most[0] <= MAX_THREADS
            and most[1] <= MAX_GUEST_MIB)
    failed |= not good
    print("-date %-9s status %d, output %s, at most %d threads (bound %d), guest memory at most "
          "%d MiB (bound %d): %s" % (
              date, proc.returncode, "as expected" if out == want_out else "NOT as expected",
              most[0], MAX_THREADS, most[1], MAX_GUEST_MIB, "ok" if good else "FAILED"))
    if out != want_out:
        print("  output ends with %r, stderr %r" % (out[-120:], err[-400:]))
sys.exit(1 if failed else 0)
EOF
  cleanup
  trap - EXIT
  return "$status"
}

package() {
  say "armhf Debian package"
  rm -f "$ARM"/vornakell_*_armhf.deb  # a package of an earlier version, built here before
  (cd "$ARM" && cpack -G DEB)
  local deb named computed
  deb=$(ls "$ARM"/vornakell_*_armhf.deb)
  dpkg-deb -f "$deb" Package Version Architecture Depends
  bash "$ROOT/scripts/check-package.sh" "$deb"
  # The dependencies named in cmake/packaging.cmake must be those dpkg-shlibdeps finds.
  named=$(dpkg-deb -f "$deb" Depends)
  computed=$(cd "$OUT" && mkdir -p shlibdeps/debian && cd shlibdeps && touch debian/control &&
    DEB_HOST_ARCH=armhf dpkg-shlibdeps -O "$ARM/vornakell" 2>/dev/null | sed 's/^shlibs:Depends=//')
  if [ "$named" != "$computed" ]; then
    echo "armhf Depends in cmake/packaging.cmake: $named" >&2
    echo "dpkg-shlibdeps for armhf finds:         $computed" >&2
    return 1
  fi
}

install_packages
unpack_sysroot
build
unit_tests
end_to_end
bounds
package
say "armhf build, tests and end-to-end run passed"
