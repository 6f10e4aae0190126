#!/usr/bin/env bash
# Installs what building, testing and the demo need on Debian 12 (as root).
set -euo pipefail
if [ "$(id -u)" != 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq cmake g++ make pkg-config \
  libmariadb-dev mariadb-server mariadb-client \
  snmpd snmp libssl-dev libcurl4-openssl-dev \
  python3 python3-aiosmtpd libgtest-dev libgmock-dev >/dev/null
