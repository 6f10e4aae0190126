#!/usr/bin/env bash
# Installs quorvel on this machine (as root):
#
#   sudo bash scripts/install.sh [BUILD_DIR]
#
# - builds veltrane, watchkpx and pswsetup in BUILD_DIR (default build-install/)
#   unless the three programs are there already;
# - installs them as /usr/bin/veltrane, /usr/bin/watchkpx, /usr/bin/pswsetup;
# - creates /var/log/quorvel/ (the programs never create it);
# - installs /etc/quorvel.ini from scripts/quorvel.ini.example only when there
#   is none: an existing configuration is kept as it is;
# - adds /etc/logrotate.d/quorvel and the systemd unit watchkpx.service, which
#   starts the watchdog at boot (the watchdog starts veltrane itself), and
#   enables the unit.
#
# DESTDIR=/some/dir installs under that folder instead and touches neither
# systemctl nor the running system (for packaging and tests).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$repo/build-install}
dest=${DESTDIR:-}
dest=${dest%/}

if [[ -z $dest && $(id -u) -ne 0 ]]; then
  echo "install.sh: run as root (sudo), or set DESTDIR to stage the files" >&2
  exit 1
fi

if [[ ! -x $build/veltrane || ! -x $build/watchkpx || ! -x $build/pswsetup ]]; then
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TESTS=OFF \
    -DQUORVEL_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target veltrane watchkpx pswsetup_tool
fi

install -d -m 0755 "$dest/usr/bin" "$dest/etc" "$dest/etc/logrotate.d" \
  "$dest/etc/systemd/system"
for prog in veltrane watchkpx pswsetup; do
  install -m 0755 "$build/$prog" "$dest/usr/bin/$prog"
done

install -d -m 0755 "$dest/var/log/quorvel"

if [[ -e $dest/etc/quorvel.ini ]]; then
  echo "keeping the existing $dest/etc/quorvel.ini"
else
  # It holds the database and SMTP passwords: readable by root only.
  install -m 0600 "$repo/scripts/quorvel.ini.example" "$dest/etc/quorvel.ini"
  echo "installed $dest/etc/quorvel.ini: fill in [Database] and [WarningCfg]"
fi

# Every log writer opens, appends and closes its file for every line, so a
# rotated file needs no signal and no copy: the next line creates the file
# anew. commun.log alone grows by about 135 MB a day with 2,000 devices.
cat >"$dest/etc/logrotate.d/quorvel" <<'ROT'
/var/log/quorvel/*.log /usr/bin/trap_check.log {
    daily
    maxsize 500M
    rotate 14
    compress
    delaycompress
    missingok
    notifempty
    nocreate
}
ROT
chmod 0644 "$dest/etc/logrotate.d/quorvel"

cat >"$dest/etc/systemd/system/watchkpx.service" <<'UNIT'
[Unit]
Description=quorvel watchdog: starts the veltrane monitor daemon and restarts it when it hangs
Wants=network-online.target
After=network-online.target mariadb.service mysql.service

[Service]
Type=simple
ExecStart=/usr/bin/watchkpx
Restart=on-failure
RestartSec=10
# On stop both watchkpx and veltrane get SIGTERM; veltrane's orderly stop
# closes its tables, which can take a while.
KillMode=control-group
TimeoutStopSec=120

[Install]
WantedBy=multi-user.target
UNIT
chmod 0644 "$dest/etc/systemd/system/watchkpx.service"

if [[ -z $dest ]]; then
  if command -v systemctl >/dev/null 2>&1 && [[ -d /run/systemd/system ]]; then
    systemctl daemon-reload
    systemctl enable watchkpx.service
    echo "watchkpx.service enabled: start it with 'systemctl start watchkpx'"
  else
    echo "systemd is not running: start /usr/bin/watchkpx by other means"
  fi
  echo "create the root user once with: /usr/bin/pswsetup"
fi
