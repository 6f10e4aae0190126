# The alert peers of scripts/demo.sh, which sources this file and calls
# demo_alerts_start (before veltrane starts), demo_alerts_show (at the end)
# and demo_alerts_stop. Uses demo.sh's $DEMO and $REPO.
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
}

demo_alerts_show() {
  local f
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
