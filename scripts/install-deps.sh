#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and demo vornakell.
# Packages already present are skipped; apt-get runs only when something is missing.
set -euo pipefail

pkgs=(
  build-essential g++ cmake pkg-config clang-format git
  libcurl4-openssl-dev libmariadb-dev nlohmann-json3-dev
  libcpp-httplib-dev libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  mariadb-server mariadb-client openssl ca-certificates tzdata valgrind
  lintian systemd galera-4 haproxy rsync socat nftables iproute2
  prometheus prometheus-node-exporter faketime libfaketime
  "$@"
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  # Keep the distribution's MariaDB service from starting: tests run private servers.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
