#!/usr/bin/env bash
# Builds veltrane, starts a private MariaDB with the schema, runs the daemon
# against it under a private root folder, talks to its control port and stops
# it with SIGTERM. Needs root for apt-get only.
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
DEMO=${QUORVEL_DEMO_DIR:-$REPO/.demo}

if [ "${QUORVEL_SKIP_APT:-0}" != 1 ] && [ "${QUORVEL_SKIP_INSTALL:-0}" != 1 ]; then
  bash "$REPO/scripts/install-deps.sh"
fi

cmake -S "$REPO" -B "$REPO/build-demo" -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=OFF >/dev/null
make -C "$REPO/build-demo" -j"$(nproc)" veltrane >/dev/null

rm -rf "$DEMO"
mkdir -p "$DEMO/root/etc" "$DEMO/root/var/log/quorvel" "$DEMO/root/usr/bin"
cp "$REPO/build-demo/veltrane" "$DEMO/root/usr/bin/veltrane"
# Companies, groups, users and subscriptions for the demo routers, loaded once
# by the daemon at the end of its start delay ([Monitoring] WriteDemoData).
cp "$REPO/sql/demo_data.sql" "$DEMO/root/usr/bin/demo_data.sql"

bash "$REPO/scripts/testdb.sh" start "$DEMO/db" "$REPO/sql/schema.sql"
# A demo that stops half-way still ends what it started.
PID=""
demo_cleanup() {
  set +e
  if [ -n "$PID" ]; then kill -TERM "$PID" 2>/dev/null; wait "$PID" 2>/dev/null; fi
  if declare -F demo_alerts_stop >/dev/null; then demo_alerts_stop; fi
  if declare -F demo_devices_stop >/dev/null; then demo_devices_stop; fi
  bash "$REPO/scripts/testdb.sh" stop "$DEMO/db"
}
trap demo_cleanup EXIT
DBPORT=$(cat "$DEMO/db/port")
SOCK="$DEMO/db/mysql.sock"
mariadb --no-defaults -uroot -S "$SOCK" -e "CREATE DATABASE QUORVEL"
mariadb --no-defaults -uroot -S "$SOCK" QUORVEL < "$REPO/sql/schema.sql"

free_port() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
CONTROL_PORT=$(free_port)
TRAP_PORT=$(free_port)

cat > "$DEMO/root/etc/quorvel.ini" <<INI
[Database]
Server=localhost
User=root
Password=
Name=QUORVEL

[Monitoring]
StartDelay=3000
PeriodMonitor=1
KoefTime=10
SnmpTimeOut=2000
WriteDemoData=1

[WarningCfg]
enabled=0
INI

export QUORVEL_ROOT="$DEMO/root" MYSQL_UNIX_PORT="$SOCK" MYSQL_TCP_PORT="$DBPORT"
export QUORVEL_CONTROL_PORT="$CONTROL_PORT" QUORVEL_TRAP_PORT="$TRAP_PORT"

if [ -f "$REPO/scripts/demo_devices.sh" ]; then
  source "$REPO/scripts/demo_devices.sh"
  demo_devices_start
fi
if [ -f "$REPO/scripts/demo_alerts.sh" ]; then
  source "$REPO/scripts/demo_alerts.sh"
  demo_alerts_start
fi

"$DEMO/root/usr/bin/veltrane" &
PID=$!
echo "veltrane started (pid $PID), control port $CONTROL_PORT"

ask() {
  /usr/bin/python3 - "$CONTROL_PORT" "$1" <<'PY'
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(sys.argv[2].encode() + b"\r\n")
time.sleep(1.0)
s.settimeout(1.0)
data = b""
try:
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
except socket.timeout:
    pass
print(data.decode(errors="replace").strip())
PY
}

sleep 2
echo "--- control port: a (during the start delay)"
ask a
if declare -F demo_devices_midway >/dev/null; then demo_devices_midway; fi
sleep "${QUORVEL_DEMO_RUN_SECONDS:-8}"
echo "--- control port: a (running)"
ask a
if declare -F demo_alerts_wait >/dev/null; then demo_alerts_wait; fi

if declare -F demo_devices_show >/dev/null; then demo_devices_show; fi

echo "--- SIGTERM"
kill -TERM "$PID"
set +e
wait "$PID"
RC=$?
PID=""
set -e
echo "veltrane exit code: $RC"
echo "--- quorvel_main.log"
cat "$DEMO/root/var/log/quorvel/quorvel_main.log"
echo "--- quorvellin.log"
cat "$DEMO/root/var/log/quorvel/quorvellin.log"

if declare -F demo_alerts_show >/dev/null; then demo_alerts_show; demo_alerts_stop; fi
if declare -F demo_devices_stop >/dev/null; then demo_devices_stop; fi
trap - EXIT
bash "$REPO/scripts/testdb.sh" stop "$DEMO/db"
exit "$RC"
