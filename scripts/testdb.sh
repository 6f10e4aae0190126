#!/usr/bin/env bash
# Private MariaDB server for the tests.
#
#   testdb.sh start DIR SCHEMA   start a server owned by DIR (or reuse the one
#                                already running there), load SCHEMA into the
#                                database quorvel_template, return 0
#   testdb.sh stop DIR           shut the server down and remove DIR
#
# Several test runs may share DIR (CTest runs it as a fixture of each run):
# each start records its caller (the ctest process) as a user, and stop
# only shuts the server down once no live user is left.
#
# The server listens on DIR/mysql.sock and on 127.0.0.1:<DIR/port>; root logs
# in without a password on both. DIR/seed keeps a pristine data folder that
# tests copy to start further servers of their own (DIR/private/*), and stop
# also ends those, by the pids they recorded.
#
# Needs only the mariadb-server and mariadb-client packages; the system's own
# MariaDB service is neither used nor needed.
set -euo pipefail

die() { echo "testdb: $*" >&2; exit 1; }

find_prog() {
  local p
  for p in "$@"; do
    if command -v "$p" >/dev/null 2>&1; then command -v "$p"; return 0; fi
    if [[ -x /usr/sbin/$p ]]; then echo "/usr/sbin/$p"; return 0; fi
  done
  return 1
}

MARIADBD=$(find_prog mariadbd mysqld) || die "mariadbd not found (install mariadb-server)"
INSTALL_DB=$(find_prog mariadb-install-db mysql_install_db) || die "mariadb-install-db not found"
ADMIN=$(find_prog mariadb-admin mysqladmin) || die "mariadb-admin not found (install mariadb-client)"
CLIENT=$(find_prog mariadb mysql) || die "mariadb client not found (install mariadb-client)"

# A unix socket path must stay below 108 bytes; a deep build folder gets its
# socket under /tmp instead, recorded in DIR/socket.
socket_path_for() {
  local dir=$1 sock=$1/mysql.sock
  if (( ${#sock} > 100 )); then
    local short
    short=$(mktemp -d /tmp/qvdb.XXXXXX)
    sock=$short/mysql.sock
  fi
  echo "$sock"
}

pid_alive() {
  local pid=$1
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null
}

# True when pid is a server process whose data folder is $2.
pid_is_server_of() {
  local pid=$1 datadir=$2
  pid_alive "$pid" || return 1
  [[ -r /proc/$pid/cmdline ]] || return 1
  tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qxF -- "--datadir=$datadir"
}

answers() {
  local sock=$1
  "$ADMIN" --no-defaults --socket="$sock" -uroot --connect-timeout=2 ping >/dev/null 2>&1
}

# Ends the server with the given pid: a clean shutdown first, then signals.
stop_server() {
  local pid=$1 sock=$2 i
  pid_alive "$pid" || return 0
  if [[ -n $sock && -S $sock ]]; then
    timeout 30 "$ADMIN" --no-defaults --socket="$sock" -uroot --connect-timeout=2 shutdown \
      >/dev/null 2>&1 || true
  fi
  for ((i = 0; i < 300; i++)); do
    pid_alive "$pid" || return 0
    if (( i == 100 )); then kill -TERM "$pid" 2>/dev/null || true; fi
    if (( i == 250 )); then kill -KILL "$pid" 2>/dev/null || true; fi
    sleep 0.1
  done
  pid_alive "$pid" && return 1
  return 0
}

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Installs a fresh data folder (the seed that later servers copy).
install_seed() {
  local seed=$1
  rm -rf "$seed" "$seed.tmp"
  mkdir -p "$seed.tmp"
  "$INSTALL_DB" --no-defaults --datadir="$seed.tmp" --user=root \
    --auth-root-authentication-method=normal --skip-test-db \
    >"$seed.install.log" 2>&1 || { cat "$seed.install.log" >&2; die "mariadb-install-db failed"; }
  mv "$seed.tmp" "$seed"
}

# Starts a server on DATADIR with its socket, trying free ports until one
# binds. Writes PIDFILE and PORTFILE. Used for the fixture's server.
launch() {
  local datadir=$1 sock=$2 run=$3 port try pid i
  mkdir -p "$run/tmp"
  for ((try = 0; try < 10; try++)); do
    port=$(( 20000 + (RANDOM * 32768 + RANDOM) % 30000 ))
    port_in_use "$port" && continue
    rm -f "$sock" "$run/mariadbd.pid"
    : >"$run/error.log"
    setsid "$MARIADBD" --no-defaults --datadir="$datadir" --socket="$sock" --port="$port" \
      --bind-address=127.0.0.1 --user=root --skip-log-bin --skip-name-resolve \
      --myisam-recover-options=OFF --pid-file="$run/mariadbd.pid" \
      --log-error="$run/error.log" --tmpdir="$run/tmp" --max-connections=1000 \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
      --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 \
      </dev/null >>"$run/mariadbd.out" 2>&1 &
    pid=$!
    echo "$pid" >"$run/pid"
    for ((i = 0; i < 600; i++)); do
      if answers "$sock"; then
        # setsid forks when it leads a process group: take the server's own pid.
        [[ -s $run/mariadbd.pid ]] && pid=$(cat "$run/mariadbd.pid")
        echo "$pid" >"$run/pid"
        echo "$port" >"$run/port"
        return 0
      fi
      grep -q "\[ERROR\] Aborting" "$run/error.log" 2>/dev/null && break
      sleep 0.1
    done
    if ! grep -q "\[ERROR\] Aborting" "$run/error.log" 2>/dev/null; then
      stop_server "$pid" "$sock" || true
      cat "$run/error.log" >&2
      die "server did not answer within 60 s"
    fi
    # Failed at start: a port taken in between is worth another try.
    if grep -q "Bind on TCP/IP port\|Address already in use" "$run/error.log"; then
      sleep 0.5
      continue
    fi
    cat "$run/error.log" >&2
    die "server failed to start"
  done
  die "no free port found"
}

load_template() {
  local sock=$1 schema=$2
  "$CLIENT" --no-defaults --socket="$sock" -uroot -e \
    "DROP DATABASE IF EXISTS quorvel_template; CREATE DATABASE quorvel_template DEFAULT CHARACTER SET utf8mb4"
  "$CLIENT" --no-defaults --socket="$sock" -uroot quorvel_template <"$schema"
}

stop_private_servers() {
  local dir=$1 p pid sock
  [[ -d $dir/private ]] || return 0
  for p in "$dir"/private/*/; do
    [[ -f $p/pid ]] || continue
    pid=$(cat "$p/pid" 2>/dev/null || true)
    sock=$(cat "$p/socket" 2>/dev/null || true)
    if pid_is_server_of "$pid" "${p%/}/data"; then stop_server "$pid" "$sock" || true; fi
  done
}

# Serialises starts and stops of one DIR with a lock folder beside it that
# names its owner; a lock whose owner has died is taken over. (A lock on an
# open file would be inherited by the server started in the background.)
LOCK=""
release_lock() { if [[ -n $LOCK ]]; then rm -rf "$LOCK"; LOCK=""; fi; }
lock_dir() {
  local lock=$1.lockd owner i
  for ((i = 0; i < 3000; i++)); do
    if mkdir "$lock" 2>/dev/null; then
      echo $$ >"$lock/pid"
      LOCK=$lock
      trap release_lock EXIT
      return 0
    fi
    owner=$(cat "$lock/pid" 2>/dev/null || true)
    if [[ -n $owner ]] && ! pid_alive "$owner"; then
      rm -rf "$lock"
      continue
    fi
    # A lock without an owner for over 10 s was left by a killed run.
    if [[ -z $owner ]] && [[ -n $(find "$lock" -maxdepth 0 -mmin +0.17 2>/dev/null) ]]; then
      rm -rf "$lock"
      continue
    fi
    sleep 0.1
  done
  die "cannot lock $lock (held by ${owner:-nobody})"
}

# Users of the server: one file per caller pid; dead callers are dropped.
add_user() {
  mkdir -p "$1/users"
  : >"$1/users/$2"
}
live_users() {
  local dir=$1 f pid n=0
  [[ -d $dir/users ]] || { echo 0; return; }
  for f in "$dir"/users/*; do
    [[ -e $f ]] || continue
    pid=${f##*/}
    if pid_alive "$pid"; then n=$((n + 1)); else rm -f "$f"; fi
  done
  echo "$n"
}

cmd_start() {
  local dir=$1 schema=$2 caller=$3
  [[ -f $schema ]] || die "schema $schema not found"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  schema=$(cd "$(dirname "$schema")" && pwd)/$(basename "$schema")
  lock_dir "$dir"

  local pid="" sock=""
  [[ -f $dir/pid ]] && pid=$(cat "$dir/pid" 2>/dev/null || true)
  [[ -f $dir/socket ]] && sock=$(cat "$dir/socket" 2>/dev/null || true)

  if pid_is_server_of "$pid" "$dir/data" && [[ -n $sock ]] && answers "$sock" && [[ -s $dir/port ]]; then
    # Still running from an earlier start: reuse it with a fresh template.
    load_template "$sock" "$schema"
    add_user "$dir" "$caller"
    echo "testdb: reusing server on $sock, port $(cat "$dir/port")"
    return 0
  fi
  if pid_is_server_of "$pid" "$dir/data"; then stop_server "$pid" "$sock" || die "cannot stop stale server $pid"; fi
  stop_private_servers "$dir"

  # Start from a clean folder; keep a seed already installed.
  local keep_seed=""
  if [[ -d $dir/seed ]]; then mv "$dir/seed" "$dir/.seed.keep"; keep_seed=1; fi
  find "$dir" -mindepth 1 -maxdepth 1 ! -name .seed.keep ! -name users -exec rm -rf {} +
  if [[ -n $keep_seed ]]; then mv "$dir/.seed.keep" "$dir/seed"; else install_seed "$dir/seed"; fi
  [[ -n $sock && $sock == /tmp/qvdb.* ]] && rm -rf "$(dirname "$sock")"

  cp -a "$dir/seed" "$dir/data"
  sock=$(socket_path_for "$dir")
  echo "$sock" >"$dir/socket"
  launch "$dir/data" "$sock" "$dir"
  load_template "$sock" "$schema"
  add_user "$dir" "$caller"
  echo "testdb: server on $sock, port $(cat "$dir/port")"
}

cmd_stop() {
  local dir=$1 caller=$2
  [[ -d $dir ]] || return 0
  dir=$(cd "$dir" && pwd)
  lock_dir "$dir"
  # The caller may have exec'd this script as its last command.
  rm -f "$dir/users/$caller" "$dir/users/$$"
  local users
  users=$(live_users "$dir")
  if (( users > 0 )); then
    echo "testdb: server still used by $users other run(s); left running"
    return 0
  fi
  local pid="" sock=""
  [[ -f $dir/pid ]] && pid=$(cat "$dir/pid" 2>/dev/null || true)
  [[ -f $dir/socket ]] && sock=$(cat "$dir/socket" 2>/dev/null || true)
  stop_private_servers "$dir"
  if pid_is_server_of "$pid" "$dir/data"; then stop_server "$pid" "$sock" || die "server $pid did not stop"; fi
  [[ -n $sock && $sock == /tmp/qvdb.* ]] && rm -rf "$(dirname "$sock")"
  rm -rf "$dir"
}

case "${1:-}" in
  start)
    [[ $# -eq 3 ]] || die "usage: $0 start DIR SCHEMA"
    cmd_start "$2" "$3" "$PPID"
    ;;
  stop)
    [[ $# -eq 2 ]] || die "usage: $0 stop DIR"
    cmd_stop "$2" "$PPID"
    ;;
  *)
    die "usage: $0 start DIR SCHEMA | stop DIR"
    ;;
esac
