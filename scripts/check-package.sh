#!/usr/bin/env bash
# Checks the Debian package: lintian (an error or a warning fails, and so does any of its
# hardening tags); the upgrades from 0.95-1 and 0.95-2 and to a next version (dpkg in a root of
# its own): no warning (but that the package is of another architecture, for armhf on amd64), no
# question, no conffile left, the site's settings and secrets kept, the service's options those
# that the package gives plus the site's, a changed settings template said once; the removal
# (the metrics files that the runs wrote go, the settings stay until the purge); that the service waits for a synchronised clock (after
# time-sync.target); and systemd-analyze verify on the systemd units as the package installs
# them.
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
  deb=$(ls "$out"/vornakell_*.deb)  # the library's packages are beside it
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

# The library's packages beside the tool's, of its version and architecture: lintian as above,
# and what each holds. The -dev package: every header of api/ but the tests' helpers under
# include/vornakell/api (none of them naming another's by a quoted path, none including libcurl's
# or nlohmann-json's), the static library, the link to the shared one, the CMake package
# vornakell-api and vornakell-api.pc, all in the multiarch folder; it depends on the run-time
# package of the same version, which holds the shared library with its SONAME.
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
dir=$(dirname "$deb")
runtime=("$dir"/libvornakell-api[0-9]*_"${version}_$arch".deb)
dev=$dir/libvornakell-api-dev_${version}_$arch.deb
if [ ! -e "${runtime[0]}" ] || [ ! -e "$dev" ]; then
  echo "the library's packages (libvornakell-api-dev, libvornakell-api<N>) are not beside $deb" >&2
  exit 1
fi
for lib in "${runtime[0]}" "$dev"; do
  tags=$(lintian --fail-on error,warning --display-info "$lib" 2> >(grep -v 'running with root privileges' >&2))
  [ -z "$tags" ] || printf '%s\n' "$tags"
  if grep -q ' hardening-' <<<"$tags"; then
    echo "lintian: $(basename "$lib") lacks hardening" >&2
    exit 1
  fi
done
multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
soname=$(basename "${runtime[0]}" | sed -E 's/^libvornakell-api([0-9]+)_.*/libvornakell-api.so.\1/')
libdir=./usr/lib/$multiarch
# The files of a package, one a line, a link as "path -> target".
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' | sort; }
expected=$(
  for h in "$(dirname "$0")"/../api/*.h; do
    case $(basename "$h") in test*) continue ;; esac
    echo "./usr/include/vornakell/api/$(basename "$h")"
  done
  printf '%s\n' "$libdir/libvornakell-api.a" "$libdir/libvornakell-api.so -> $soname" \
    "$libdir/cmake/vornakell-api/vornakell-apiConfig.cmake" \
    "$libdir/cmake/vornakell-api/vornakell-apiConfigVersion.cmake" \
    "$libdir/cmake/vornakell-api/vornakell-apiTargets.cmake" "$libdir/pkgconfig/vornakell-api.pc" \
    ./usr/share/doc/libvornakell-api-dev/changelog.Debian.gz \
    ./usr/share/doc/libvornakell-api-dev/copyright
)
got=$(contents "$dev" | grep -v '/vornakell-apiTargets-[a-z]*\.cmake$')
if [ "$got" != "$(sort <<<"$expected")" ]; then
  diff <(sort <<<"$expected") <(printf '%s\n' "$got") >&2 || true
  echo "libvornakell-api-dev holds other files than those above (-: missing, +: more)" >&2
  exit 1
fi
contents "$dev" | grep -q '/vornakell-apiTargets-[a-z]*\.cmake$' ||
  { echo "libvornakell-api-dev holds no vornakell-apiTargets-<config>.cmake" >&2; exit 1; }
headers=$(mktemp -d)
dpkg-deb -x "$dev" "$headers"
if grep -nE '^#[[:space:]]*include[[:space:]]*("api/|<(curl|nlohmann)/)' \
  "$headers"/usr/include/vornakell/api/*.h >&2; then
  rm -rf "$headers"
  echo "libvornakell-api-dev: a header includes the above" >&2
  exit 1
fi
rm -rf "$headers"
grep -qxF "$(basename "${runtime[0]}" | cut -d_ -f1) (= $version)" <<<"$(dpkg-deb -f "$dev" Depends | tr ',' '\n' | sed 's/^ *//')" ||
  { echo "libvornakell-api-dev does not depend on its run-time package of version $version" >&2; exit 1; }
if ! contents "${runtime[0]}" | grep -qE "^$libdir/$soname -> $soname\.[0-9]+\.[0-9]+\$"; then
  echo "$(basename "${runtime[0]}") holds no $libdir/$soname" >&2
  exit 1
fi
echo "$(basename "$dev"), $(basename "${runtime[0]}"): lintian clean, the files and dependency they must have"

# Upgrades, each in a dpkg root of its own, with no terminal to answer a question. Only the
# package's own scripts run (chrootless), so a package of another architecture (armhf) installs
# there too. The earlier versions are made from this package in their layout:
#   0.95-1: /etc/vornakell/vornakell.env a conffile (root only) with the passwords in it, no
#           template and no settings made by the postinst; the site filled it in;
#   0.95-2: the settings made once from the template (which then held
#           VK_OPTIONS="-steady -retry"), no conffile, /etc/vornakell not the package's.
# Each upgrade must print no warning, leave no conffile (obsolete or not) and no file set aside,
# keep the site's settings and secrets, and let the service run with -steady -retry.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -R "$deb" "$work/new"
etc_rel=etc/vornakell
unit_rel=lib/systemd/system/vornakell.service

# earlier VERSION: builds $work/VERSION.deb from this package in that version's layout.
earlier() {
  local version=$1 tree=$work/$1
  cp -a "$work/new" "$tree"
  sed -i "s/^Version: .*/Version: $version/" "$tree/DEBIAN/control"
  rm -f "$tree/DEBIAN/preinst"
  rm -rf "${tree:?}/etc"
  # The options came from the settings file alone.
  # shellcheck disable=SC2016  # the unit's own $VK_PACKAGE_OPTIONS
  sed -i -e '/^Environment="VK_PACKAGE_OPTIONS=/d' -e 's/ \$VK_PACKAGE_OPTIONS//' "$tree/$unit_rel"
  case $version in
    0.95-1)
      # No template and no settings work in the postinst: the settings were a conffile.
      rm "$tree/usr/share/vornakell/vornakell.env"
      printf '#!/bin/sh\nset -e\n' >"$tree/DEBIAN/postinst"
      mkdir -p "$tree/$etc_rel"
      printf '%s\n' "# Settings of vornakell.service, with the passwords." "VK_HOST=https://api.example.net" \
        "VK_PORT=80" "VK_USER=admin" "VK_PASS=" "VK_DATE=yesterday" \
        "VK_MYSQL='vornakell:password@unix(/run/mysqld/mysqld.sock)/meters'" "VK_TABLE=aplus" \
        "VK_MODE=strict" >"$tree/$etc_rel/vornakell.env"
      chmod 600 "$tree/$etc_rel/vornakell.env"
      echo "/$etc_rel/vornakell.env" >"$tree/DEBIAN/conffiles"
      ;;
    0.95-2)
      echo 'VK_OPTIONS="-steady -retry"' >>"$tree/usr/share/vornakell/vornakell.env"
      ;;
  esac
  dpkg-deb -b "$tree" "$work/$version.deb" >/dev/null
}
earlier 0.95-1
earlier 0.95-2

root=""
# The warning that --force-architecture makes dpkg print for a package of another architecture
# than this machine's (armhf on amd64), two lines, is left out of $work/dpkg.log; nothing else.
arch_warning="dpkg: warning: package architecture ($(dpkg-deb -f "$deb" Architecture)) does not match system ($(dpkg --print-architecture))"
forced='dpkg: warning: overriding problem because --force enabled:'
# install_in_root PACKAGE: dpkg -i into $root; its output in $work/dpkg.log.
install_in_root() {
  DEBIAN_FRONTEND=noninteractive dpkg --root="$root" --force-script-chrootless \
    --force-depends --force-architecture --log=/dev/null -i "$1" \
    </dev/null >"$work/dpkg.out" 2>&1 || {
    cat "$work/dpkg.out" >&2
    echo "dpkg -i $(basename "$1") failed" >&2
    exit 1
  }
  awk -v forced="$forced" -v arch="$arch_warning" '
    held { held = 0; if ($0 == arch) next; print forced }
    $0 == forced { held = 1; next }
    { print }
    END { if (held) print forced }' "$work/dpkg.out" >"$work/dpkg.log"
}
# remove_in_root ACTION: dpkg ACTION (-r to remove, -P to purge) of vornakell in $root.
remove_in_root() {
  DEBIAN_FRONTEND=noninteractive dpkg --root="$root" --force-script-chrootless \
    --force-depends --log=/dev/null "$1" vornakell </dev/null >"$work/dpkg.out" 2>&1 || {
    cat "$work/dpkg.out" >&2
    echo "dpkg $1 vornakell failed" >&2
    exit 1
  }
}
new_root() {
  root=$work/root-$1
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
}
fail() {
  echo "$case: $*" >&2
  exit 1
}

# The command line that systemd starts for vornakell.service in $root, one word a line: the
# unit's Environment= settings, overridden by those of its EnvironmentFile= (quotes around a
# value dropped), expanded into ExecStart= as systemd does: ${NAME} is one word, $NAME the
# value's words.
service_command() {
  local unit=$root/$unit_rel line word name
  local -A env=()
  local -a words exec
  while IFS= read -r line; do
    line=${line#Environment=}
    line=${line#\"}
    line=${line%\"}
    env[${line%%=*}]=${line#*=}
  done < <(grep '^Environment=' "$unit")
  while IFS= read -r line; do
    [[ $line =~ ^[[:space:]]*([A-Za-z_][A-Za-z0-9_]*)=(.*)$ ]] || continue
    name=${BASH_REMATCH[1]}
    line=${BASH_REMATCH[2]}
    [[ $line =~ ^\"(.*)\"$ || $line =~ ^\'(.*)\'$ ]] && line=${BASH_REMATCH[1]}
    env[$name]=$line
  done <"$root$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")"
  read -ra exec <<<"$(sed -n '/^ExecStart=/,/[^\\]$/p' "$unit" | sed -e 's/^ExecStart=//' -e 's/\\$//' | tr '\n' ' ')"
  for word in "${exec[@]}"; do
    if [[ $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
      read -ra words <<<"${env[${BASH_REMATCH[1]}]:-}"
      ((${#words[@]} == 0)) || printf '%s\n' "${words[@]}"
      continue
    fi
    while [[ $word =~ \$\{([A-Za-z_][A-Za-z0-9_]*)\} ]]; do
      word=${word/"${BASH_REMATCH[0]}"/${env[${BASH_REMATCH[1]}]:-}}
    done
    printf '%s\n' "$word"
  done
}

# The notice of a changed settings template, as the postinst prints it.
notice="vornakell: a new settings template is /usr/share/vornakell/vornakell.env; /etc/vornakell/vornakell.env keeps the site's settings (compare the two)"
# check_notice N: the upgrade printed that notice N times.
check_notice() {
  local n
  n=$(grep -cxF "$notice" "$work/dpkg.log" || true)
  [ "$n" = "$1" ] || fail "the notice of a new settings template came $n times, not $1"
}

# check_upgraded WORD...: after an upgrade to this package, dpkg printed no warning, no conffile
# and nothing set aside is left, the settings and secrets are root only, and the service's
# command line holds each WORD (one a line).
check_upgraded() {
  local etc=$root/$etc_rel f word command
  if grep -qi warning "$work/dpkg.log"; then
    cat "$work/dpkg.log" >&2
    fail "dpkg printed a warning"
  fi
  [ -z "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Conffiles}' vornakell)" ] ||
    fail "conffiles left: $(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Conffiles}' vornakell)"
  ! ls "$etc"/*.dpkg-* >/dev/null 2>&1 || fail "files set aside left: $(ls "$etc"/*.dpkg-*)"
  for f in vornakell.env pass mysql; do
    [ "$(stat -c %a "$etc/$f")" = 600 ] || fail "/etc/vornakell/$f is not root-only"
  done
  command=$(service_command)
  for word in "$@"; do
    grep -qxF -- "$word" <<<"$command" || fail "the service runs without $word: $(tr "\n" " " <<<"$command")"
  done
  echo "$case: no warning, no conffile left, the service runs with $*"
}

# The site's settings of 0.95-1, in its conffile.
fill_in_0951() {
  sed -i -e 's|^VK_HOST=.*|VK_HOST=https://old.example.net|' -e "s|^VK_PASS=.*|VK_PASS='old pass'|" \
    -e "s|^VK_MYSQL=.*|VK_MYSQL='u:p@unix(/run/mysqld/mysqld.sock)/meters'|" \
    "$root/$etc_rel/vornakell.env"
}

# The passwords of 0.95-1's settings file moved into their credential files.
check_secrets_moved() {
  local etc=$root/$etc_rel
  if [ "$(cat "$etc/pass")" != "old pass" ] ||
    [ "$(cat "$etc/mysql")" != "u:p@unix(/run/mysqld/mysqld.sock)/meters" ] ||
    grep -qE '^VK_(PASS|MYSQL)=|old pass|u:p@' "$etc/vornakell.env"; then
    fail "the passwords of the old settings did not move into their credential files"
  fi
}

# The settings and the password of the site, as they were before the upgrade ($work/env.site).
check_site_kept() {
  if ! cmp -s "$root/$etc_rel/vornakell.env" "$work/env.site" ||
    [ "$(cat "$root/$etc_rel/pass")" != site-secret ]; then
    fail "the upgrade changed the site's settings or secrets"
  fi
}

# A board of 0.95-1 whose settings the site filled in.
case="upgrade from 0.95-1"
new_root 1
install_in_root "$work/0.95-1.deb"
fill_in_0951
install_in_root "$deb"
check_upgraded -host=https://old.example.net -steady -retry
check_secrets_moved

# A board of 0.95-1 that nobody configured: its settings are the new template.
case="upgrade from an unchanged 0.95-1"
new_root 1u
install_in_root "$work/0.95-1.deb"
install_in_root "$deb"
check_upgraded -host=https://api.example.net -steady -retry
cmp -s "$root/$etc_rel/vornakell.env" "$root/usr/share/vornakell/vornakell.env" ||
  fail "the settings are not the new template"

# The same board upgraded to 0.95-2 first, which left the old conffile behind as obsolete.
case="upgrade from 0.95-2 after 0.95-1"
new_root 12
install_in_root "$work/0.95-1.deb"
fill_in_0951
install_in_root "$work/0.95-2.deb"
install_in_root "$deb"
check_upgraded -host=https://old.example.net -steady -retry
check_secrets_moved

# A board installed with 0.95-2, whose settings the site changed (the metrics enabled) and whose
# secrets it wrote: the upgrade keeps them as they are, without a question.
case="upgrade from 0.95-2"
new_root 2
install_in_root "$work/0.95-2.deb"
metrics=/var/lib/prometheus/node-exporter/vornakell.prom
sed -i -e 's|^VK_HOST=.*|VK_HOST=https://site.example.net|' \
  -e "s|^VK_OPTIONS=.*|VK_OPTIONS=\"-steady -retry -metrics $metrics\"|" "$root/$etc_rel/vornakell.env"
echo "site-secret" >"$root/$etc_rel/pass"
cp "$root/$etc_rel/vornakell.env" "$work/env.site"
install_in_root "$deb"
check_upgraded -host=https://site.example.net -steady -retry -metrics "$metrics"
check_site_kept
check_notice 1  # 0.95-2's template held VK_OPTIONS

# The next version of this package, its template changed: the settings and secrets stay.
case="upgrade to the next version"
cp -a "$work/new" "$work/next"
echo "# a changed template" >>"$work/next/usr/share/vornakell/vornakell.env"
sed -i 's/^Version: .*/&+next/' "$work/next/DEBIAN/control"
dpkg-deb -b "$work/next" "$work/next.deb" >/dev/null
cp "$root/$etc_rel/vornakell.env" "$work/env.site"
install_in_root "$work/next.deb"
check_upgraded -host=https://site.example.net -steady -retry -metrics "$metrics"
check_site_kept
check_notice 1
# The same version once more: its template is the one before, and nothing is said.
case="reinstall of the same version"
install_in_root "$work/next.deb"
check_upgraded -host=https://site.example.net -steady -retry -metrics "$metrics"
check_notice 0

# Removed, not purged: the files that the runs left for node_exporter go (else the board would
# raise "not running" for a tool removed on purpose), anything else in that folder and the site's
# settings stay; the purge then removes the settings.
case="remove"
mkdir -p "$root${metrics%/*}"
printf '# HELP vornakell_last_run_timestamp_seconds When the last run ended.\n' >"$root$metrics"
echo '{"first":1,"last":2,"devices":2,"error":"e"}' >"$root${metrics%.prom}.failed.jsonl"
echo "node_other 1" >"$root${metrics%/*}/other.prom"
remove_in_root -r
if [ -e "$root$metrics" ] || [ -e "$root${metrics%.prom}.failed.jsonl" ]; then
  fail "the metrics files of the runs are left: $(ls "$root${metrics%/*}")"
fi
[ -e "$root${metrics%/*}/other.prom" ] || fail "another file of node_exporter's folder went"
[ -e "$root/$etc_rel/vornakell.env" ] || fail "the settings went without a purge"
remove_in_root -P
[ ! -e "$root/$etc_rel" ] || fail "the purge left $(ls "$root/$etc_rel")"
echo "$case: the runs' metrics files removed, node_exporter's other files and the settings kept"
rm -rf "$work"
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
