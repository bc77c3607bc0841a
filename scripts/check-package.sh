#!/usr/bin/env bash
# Checks the Debian package: lintian (an error or a warning fails, and so does any of its
# hardening tags), that the service waits for a synchronised clock (after time-sync.target),
# that an upgrade keeps the site's settings and secrets without a question (dpkg in a root of
# its own), and systemd-analyze verify on the systemd units as the package installs them.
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

# Lintian warns that it runs as root; nothing else goes to its standard error. Its hardening
# tags (a binary without fortified functions, RELRO or BIND_NOW) are only informational.
tags=$(lintian --fail-on error,warning --display-info "$deb" 2> >(grep -v 'running with root privileges' >&2))
[ -z "$tags" ] || printf '%s\n' "$tags"
if grep -q ' hardening-' <<<"$tags"; then
  echo "lintian: the binaries lack hardening" >&2
  exit 1
fi
echo "lintian: no errors, warnings or hardening tags"

# An upgrade over a site's settings and secrets, in a dpkg root of its own, with no terminal to
# answer a question: the next version of the package (its settings' template changed) must
# keep them as they are. Only the package's own scripts run (chrootless), so a package of
# another architecture (armhf) installs there too.
upgrade=$(mktemp -d)
cleanup_upgrade() { rm -rf "$upgrade"; }
trap cleanup_upgrade EXIT
mkdir -p "$upgrade/root/var/lib/dpkg/info" "$upgrade/root/var/lib/dpkg/updates"
touch "$upgrade/root/var/lib/dpkg/status"
install_in_root() {
  DEBIAN_FRONTEND=noninteractive dpkg --root="$upgrade/root" --force-script-chrootless \
    --force-depends --force-architecture --log=/dev/null -i "$1" \
    </dev/null >"$upgrade/dpkg.log" 2>&1 || {
    cat "$upgrade/dpkg.log" >&2
    echo "dpkg -i $(basename "$1") failed" >&2
    exit 1
  }
}
# The settings as the versions up to 0.95-1 left them, with the passwords in them.
etc=$upgrade/root/etc/vornakell
mkdir -p "$etc"
printf '%s\n' "VK_HOST=https://old.example.net" "VK_PASS='old pass'" \
  "VK_MYSQL='u:p@unix(/run/mysqld/mysqld.sock)/meters'" "VK_TABLE=aplus" >"$etc/vornakell.env"
chmod 600 "$etc/vornakell.env"
install_in_root "$deb"
for f in vornakell.env pass mysql; do
  [ "$(stat -c %a "$etc/$f")" = 600 ] || { echo "/etc/vornakell/$f is not root-only" >&2; exit 1; }
done
if [ "$(cat "$etc/pass")" != "old pass" ] ||
  [ "$(cat "$etc/mysql")" != "u:p@unix(/run/mysqld/mysqld.sock)/meters" ] ||
  grep -qE '^VK_(PASS|MYSQL)=|old pass|u:p@' "$etc/vornakell.env" ||
  ! grep -qx "VK_HOST=https://old.example.net" "$etc/vornakell.env"; then
  echo "the passwords of the old settings did not move into their credential files" >&2
  exit 1
fi
echo "install over old settings: passwords moved into /etc/vornakell/pass and mysql"
echo "VK_HOST=https://site.example.net" >>"$etc/vornakell.env"
echo "site-secret" >"$etc/pass"
cp "$etc/vornakell.env" "$upgrade/env.site"
dpkg-deb -R "$deb" "$upgrade/next"
echo "# a changed template" >>"$upgrade/next/usr/share/vornakell/vornakell.env"
sed -i 's/^Version: .*/&+next/' "$upgrade/next/DEBIAN/control"
dpkg-deb -b "$upgrade/next" "$upgrade/next.deb" >/dev/null
install_in_root "$upgrade/next.deb"
if ! cmp -s "$etc/vornakell.env" "$upgrade/env.site" || [ "$(cat "$etc/pass")" != site-secret ] ||
  [ "$(stat -c %a "$etc/pass")" != 600 ]; then
  echo "the upgrade changed the site's settings or secrets" >&2
  exit 1
fi
echo "upgrade: settings and secrets kept, no question asked"
cleanup_upgrade
trap - EXIT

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
