#!/usr/bin/env bash
# Checks the Debian package: lintian (an error or a warning fails), that the service waits for
# a synchronised clock (after time-sync.target), and systemd-analyze verify on the systemd
# units as the package installs them.
#
#   bash scripts/check-package.sh BUILD_DIR   # packs BUILD_DIR's build first (cpack)
#   bash scripts/check-package.sh FILE.deb    # a package built already
#
# The package from a build tree of the tests is the release package's twin: the same
# files, the tool built with debug info and stripped by cpack.
set -euo pipefail

deb=$1
if [ -d "$deb" ]; then
  out=$(cd "$deb" && pwd)/package-check
  rm -rf "$out"
  if ! log=$(cd "$deb" && cpack -G DEB -B "$out" 2>&1); then
    printf '%s\n' "$log" >&2
    exit 1
  fi
  deb=$(ls "$out"/vornakell_*.deb)
fi
echo "== package check: $(basename "$deb")"

# Lintian warns that it runs as root; nothing else goes to its standard error.
lintian --fail-on error,warning "$deb" 2> >(grep -v 'running with root privileges' >&2)
echo "lintian: no errors or warnings"

# The run that the timer makes up at boot must wait for a synchronised clock: the service is
# ordered after time-sync.target and, as systemd.special(7) asks of those that need the clock,
# does not pull it in (the services that wait for the clock do).
unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/vornakell.service)
if ! grep -qE '^After=(.*[[:space:]])?time-sync\.target([[:space:]]|$)' <<<"$unit"; then
  echo "vornakell.service is not ordered after time-sync.target" >&2
  exit 1
fi
if grep -qE '^(Wants|Requires|Requisite|BindsTo)=.*time-sync\.target' <<<"$unit"; then
  echo "vornakell.service pulls in time-sync.target, which only clock services may" >&2
  exit 1
fi
echo "vornakell.service: ordered after time-sync.target"

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not found (package systemd): units not verified"
  exit 0
fi
# The package unpacked over a copy of this machine's units, so that the units it names
# (network-online.target ...) are found and /usr/bin/vornakell exists.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/lib/systemd"
cp -a /lib/systemd/system "$root/lib/systemd/"
dpkg-deb -x "$deb" "$root"
units=(/lib/systemd/system/vornakell.service /lib/systemd/system/vornakell.timer)
man=--man=yes
command -v man >/dev/null || man=--man=no
# Verify exits with 0 after some complaints (a value it cannot parse is ignored): any
# output fails the check.
if ! report=$(MANPATH=$root/usr/share/man systemd-analyze verify "$man" --root="$root" \
  "${units[@]}" 2>&1) || [ -n "$report" ]; then
  printf '%s\n' "$report" >&2
  echo "systemd-analyze verify: the units have faults" >&2
  exit 1
fi
echo "systemd-analyze verify: ${units[*]##*/} clean"
