# The alert peers of scripts/demo.sh, which sources this file and calls
# demo_alerts_start (before veltrane starts), demo_alerts_wait (before the
# stop), demo_alerts_show (at the end) and demo_alerts_stop. Uses demo.sh's
# $DEMO, $REPO and $SOCK.
#
#   a local SMTP server (aiosmtpd, tests/support/smtp_recorder.py) on
#   127.0.0.1:$DEMO_SMTP_PORT, recording every mail under $DEMO/smtp/
#   a simulated GSM modem (scripts/modem_sim.py) on 127.0.0.1:$DEMO_MODEM_PORT,
#   recording every SMS in $DEMO/modem/sms.log

DEMO_ALERT_PIDS=()

demo_alerts_wait_port() {
  local i
  for i in $(seq 1 250); do
    [ -s "$1/port" ] && { cat "$1/port"; return 0; }
    sleep 0.04
  done
  return 1
}

demo_alerts_start() {
  mkdir -p "$DEMO/smtp" "$DEMO/modem"
  /usr/bin/python3 "$REPO/tests/support/smtp_recorder.py" "$DEMO/smtp" 2>"$DEMO/smtp/stderr.log" &
  DEMO_ALERT_PIDS+=($!)
  /usr/bin/python3 "$REPO/scripts/modem_sim.py" "$DEMO/modem" 2>"$DEMO/modem/stderr.log" &
  DEMO_ALERT_PIDS+=($!)
  DEMO_SMTP_PORT=$(demo_alerts_wait_port "$DEMO/smtp")
  DEMO_MODEM_PORT=$(demo_alerts_wait_port "$DEMO/modem")
  export DEMO_SMTP_PORT DEMO_MODEM_PORT
  echo "SMTP server (aiosmtpd) on 127.0.0.1:$DEMO_SMTP_PORT, simulated modem on 127.0.0.1:$DEMO_MODEM_PORT"

  # The demo company sends through these two: its modem and SMTP addresses
  # in the daemon's copy of the demo data are set to the ports just taken.
  local data="$DEMO/root/usr/bin/demo_data.sql"
  if [ -f "$data" ]; then
    sed -i "s/'127\.0\.0\.1',7001,'127\.0\.0\.1',8025,/'127.0.0.1',$DEMO_MODEM_PORT,'127.0.0.1',$DEMO_SMTP_PORT,/" "$data"
    grep -q "'127.0.0.1',$DEMO_MODEM_PORT,'127.0.0.1',$DEMO_SMTP_PORT," "$data" || {
      echo "demo_data.sql: the company's modem and SMTP ports were not found" >&2
      return 1
    }
  fi
}

# Waits (at most QUORVEL_DEMO_ALERT_WAIT seconds, 120 by default) until the
# SMTP server holds a mail and the modem an SMS.
demo_alerts_wait() {
  local i limit=$(( ${QUORVEL_DEMO_ALERT_WAIT:-120} * 2 ))
  for i in $(seq 1 "$limit"); do
    if compgen -G "$DEMO/smtp/msg-*.eml" >/dev/null && [ -s "$DEMO/modem/sms.log" ]; then
      echo "--- the alert reached the SMTP server and the modem"
      return 0
    fi
    sleep 0.5
  done
  echo "--- no alert mail and SMS within ${QUORVEL_DEMO_ALERT_WAIT:-120} s" >&2
  return 0
}

demo_alerts_show() {
  local f
  echo "--- alert rows in table log (posted 2: handed to the sender)"
  mariadb --no-defaults -uroot -S "$SOCK" QUORVEL -t -e \
    "SELECT log_id,time,event,user_id,company_id,posted_email,posted_sms FROM log ORDER BY log_id"
  echo "--- mails received by the local SMTP server"
  for f in "$DEMO"/smtp/msg-*.eml; do
    [ -e "$f" ] || { echo "(none)"; break; }
    echo "== ${f##*/}: $(tr '\n' ' ' < "${f%.eml}.env")"
    tr -d '\r' < "$f"
  done
  echo "--- SMS received by the simulated modem (number, text)"
  if [ -s "$DEMO/modem/sms.log" ]; then cat "$DEMO/modem/sms.log"; else echo "(none)"; fi
  if [ -s "$DEMO/root/var/log/quorvel/sms_email.log" ]; then
    echo "--- sms_email.log"
    cat "$DEMO/root/var/log/quorvel/sms_email.log"
  fi
}

demo_alerts_stop() {
  local p
  for p in "${DEMO_ALERT_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${DEMO_ALERT_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
}
