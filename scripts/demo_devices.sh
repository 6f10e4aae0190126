# Simulated routers for scripts/demo.sh, which sources this file and calls
# demo_devices_start (before veltrane starts), demo_devices_show (while it
# runs) and demo_devices_stop (at the end). Uses demo.sh's $DEMO and $SOCK.
#
# Two net-snmp agents serve the routers' own OIDs through `override` lines:
#   127.0.0.21  router over SNMPv1 (community public)
#   127.0.0.22  router over SNMPv3 (user demo3, SHA and AES)
#   127.0.0.23  second SIM address of the first router's agent
# and three devices are registered in the database:
#   1  SNMPv1 router                 hostname 127.0.0.21
#   2  SNMPv3 router                 hostname 127.0.0.22
#   3  router whose first SIM is silent (127.0.0.24) and whose second SIM
#      (127.0.0.23) answers
# Routers 1 and 3 are polled once a minute: the first poll comes right after
# the start delay, the second one a minute later. Router 2 has no period of
# its own and takes the configured default, PeriodMonitor x KoefTime seconds
# (demo.sh sets 10 s): demo_devices_midway stops its agent after its first
# answer, so that it goes down within the demo and raises an alert.

DEMO_AGENT_PIDS=()
declare -A DEMO_AGENT_BY_NAME=()

# A UDP port that is free on every local address.
demo_free_udp_port() {
  /usr/bin/python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(("0.0.0.0",0));print(s.getsockname()[1])'
}

# demo_start_agent NAME MAC LEVEL RX TX ADDRESS...
demo_start_agent() {
  local name=$1 mac=$2 level=$3 rx=$4 tx=$5
  shift 5
  local dir="$DEMO/snmpd-$name"
  mkdir -p "$dir/persist"
  {
    for a in "$@"; do echo "agentAddress udp:$a:$QUORVEL_SNMP_PORT"; done
    cat <<CONF
rocommunity public 127.0.0.0/8
createUser demo3 SHA "demo3-auth-pass" AES "demo3-priv-pass"
rouser demo3 priv
sysDescr Demo router $name 3.0.7 (2024-01-15)
sysObjectID .1.3.6.1.4.1.58127.1.5
sysLocation Demo rack $name
override .1.3.6.1.4.1.58127.4.1.0 integer 1
override .1.3.6.1.4.1.58127.4.2.0 octet_str "23003"
override .1.3.6.1.4.1.58127.4.3.0 octet_str "1A2B"
override .1.3.6.1.4.1.58127.4.4.0 integer 1234
override .1.3.6.1.4.1.58127.4.5.0 integer $level
override .1.3.6.1.4.1.58127.4.6.0 integer 101
override .1.3.6.1.4.1.58127.4.7.0 integer -81
override .1.3.6.1.4.1.58127.4.16.0 integer 8640000
override .1.3.6.1.4.1.58127.4.17.0 integer 5
override .1.3.6.1.4.1.58127.4.18.0 integer 2
override .1.3.6.1.4.1.58127.4.26.0 integer -9
override .1.3.6.1.4.1.58127.3.3.0 integer 41
override .1.3.6.1.4.1.58127.3.4.0 integer 12100
override .1.3.6.1.4.1.58127.6.3.0 octet_str "SN-$name"
override .1.3.6.1.2.1.2.2.1.6.1 octet_str 0x$mac
override .1.3.6.1.2.1.2.2.1.10.2 counter $rx
override .1.3.6.1.2.1.2.2.1.16.2 counter $tx
CONF
  } > "$dir/snmpd.conf"
  snmpd -f -Lf "$dir/snmpd.log" -C -c "$dir/snmpd.conf" --persistentDir="$dir/persist" \
    -M /dev/null &
  DEMO_AGENT_PIDS+=($!)
  DEMO_AGENT_BY_NAME[$name]=$!
  # Ready once it answers.
  local i
  for i in $(seq 1 50); do
    if snmpget -v1 -c public -r0 -t0.2 "$1:$QUORVEL_SNMP_PORT" .1.3.6.1.2.1.1.1.0 >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  echo "snmpd $name did not answer; see $dir/snmpd.log" >&2
  return 1
}

demo_sql() {
  mariadb --no-defaults -uroot -S "$SOCK" QUORVEL "$@"
}

demo_devices_start() {
  export QUORVEL_SNMP_PORT
  QUORVEL_SNMP_PORT=$(demo_free_udp_port)
  # Long enough for the first poll after the start delay and the one a
  # period (60 ticks of at least a second) later.
  export QUORVEL_DEMO_RUN_SECONDS=${QUORVEL_DEMO_RUN_SECONDS:-68}

  demo_start_agent r1 00A01B2C3D01 -71 123456 654321 127.0.0.21 127.0.0.23
  demo_start_agent r2 00A01B2C3D02 -65 1000 2000 127.0.0.22
  echo "simulated routers on 127.0.0.21-23, SNMP port $QUORVEL_SNMP_PORT"

  demo_sql -e "
    INSERT INTO devices (device_id,hostname,hostname_alt,community,snmp_prot,period,mac)
      VALUES (1,'127.0.0.21',NULL,'public',0,1,'00:A0:1B:2C:3D:01');
    INSERT INTO devices (device_id,hostname,community,snmp_prot,v3_username,v3_authentication,
                         v3_authpsw,v3_privacy,v3_privpsw,period,mac)
      VALUES (2,'127.0.0.22','',1,'demo3',2,'demo3-auth-pass',2,'demo3-priv-pass',NULL,
              '00:A0:1B:2C:3D:02');
    INSERT INTO devices (device_id,hostname,hostname_alt,community,snmp_prot,period)
      VALUES (3,'127.0.0.24','127.0.0.23','public',0,1);"
}

# Once router 2 has answered its first poll, its agent stops: the router goes
# silent, and after two failed polls its status-off alert is raised.
demo_devices_midway() {
  local i n=0
  for i in $(seq 1 120); do
    n=$(demo_sql -N -e "SELECT count(*) FROM stats WHERE device_id=2")
    [ "$n" != 0 ] && break
    sleep 0.5
  done
  if [ "$n" = 0 ]; then
    echo "router r2 did not answer within a minute; its agent is stopped anyway" >&2
  fi
  kill "${DEMO_AGENT_BY_NAME[r2]}" 2>/dev/null || true
  wait "${DEMO_AGENT_BY_NAME[r2]}" 2>/dev/null || true
  echo "--- router r2 (device 2, 127.0.0.22) answered its first poll; its agent is now stopped"
}

demo_devices_show() {
  echo "--- devices"
  demo_sql -t -e "SELECT device_id,hostname,hostname_alt,snmp_prot,health,health_alt,
                         product,firmware,last_level,uptime FROM devices ORDER BY device_id"
  echo "--- stats (one row per answered poll)"
  demo_sql -t -e "SELECT device_id,time,latency,level,rx,tx,rx_diff,cell,alt,temp,voltage
                  FROM stats ORDER BY stat_id"
  echo "--- day"
  demo_sql -t -e "SELECT device_id,date,availability,packetloss,level_aver,latency,rx,rx2
                  FROM day ORDER BY device_id"
  echo "--- fails: $(demo_sql -N -e 'SELECT count(*) FROM fails')"
}

demo_devices_stop() {
  local pid
  for pid in "${DEMO_AGENT_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  DEMO_AGENT_PIDS=()
}
