#!/usr/bin/env bash
# Installs what building, testing and the demo need on Debian 12 (as root).
# clang and its runtimes (libFuzzer, sanitizers: libclang-rt-14-dev, which
# clang only recommends) build the fuzz target whose corpus the tests replay.
# The packages' own services (mariadb, snmpd) are kept from starting: the
# tests and the demo bring their own servers, and a system snmpd would hold
# port 161.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libmariadb-dev mariadb-server mariadb-client
  snmpd snmp
  libssl-dev libcurl4-openssl-dev openssl
  python3 python3-aiosmtpd
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
)

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps.sh: run as root (sudo) to install packages," >&2
  echo "                 or set QUORVEL_SKIP_APT=1 when they are installed already" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
policy=/usr/sbin/policy-rc.d
made_policy=""
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  made_policy=1
fi
cleanup_policy() { if [[ -n $made_policy ]]; then rm -f "$policy"; fi; }
trap cleanup_policy EXIT
apt-get update
apt-get install -y "${packages[@]}"
