#!/usr/bin/env bash
# Builds quorvel and runs every test, from a fresh clone on Debian 12:
#
#   sudo bash scripts/test.sh
#
# Installs the build and test dependencies with apt-get (skip that step with
# QUORVEL_SKIP_APT=1), configures and builds in build-ci/, then runs ctest.
# The tests start their own MariaDB, snmpd and SMTP peers on 127.0.0.1; the
# system's own services are neither started nor used.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
jobs=$(nproc 2>/dev/null || echo 4)

packages=(
  cmake g++ make pkg-config
  libmariadb-dev mariadb-server mariadb-client
  snmpd snmp
  libssl-dev libcurl4-openssl-dev
  python3-aiosmtpd
  libgtest-dev libgmock-dev
)

if [[ ${QUORVEL_SKIP_APT:-0} != 1 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "test.sh: run as root (sudo bash scripts/test.sh) to install packages," >&2
    echo "         or set QUORVEL_SKIP_APT=1 when they are installed already" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # Keep the packages' services (mariadb, snmpd) from starting: the tests
  # bring their own servers, and a system snmpd would hold port 161.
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
  cleanup_policy
  made_policy=""
fi

build=$repo/build-ci
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"

cd "$build"
start=$(date +%s)
status=0
ctest --output-on-failure -j "$jobs" --timeout 900 || status=$?
echo "ctest finished in $(( $(date +%s) - start )) s with status $status"
exit "$status"
