#!/usr/bin/python3
"""A recording SMTP server on loopback (aiosmtpd) for the tests and the demo.

Every accepted message is written to DIR as msg-N.env (one line "FROM addr",
then one line "RCPT addr" per recipient) and msg-N.eml (the data exactly as
received, CR LF kept), the .env last, so a reader that sees it finds both.
Once listening, the port is written to DIR/port.

  smtp_recorder.py DIR [--host 127.0.0.1] [--port 0] [--refuse ADDR]...
                       [--auth USER:PASSWORD]

--refuse: RCPT TO that address gets 550. --auth: AUTH is required (plain
text allowed without TLS) and only USER:PASSWORD passes.
"""
import argparse
import asyncio
import os
import signal
import socket
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Recorder:
    def __init__(self, folder, refused):
        self.folder = folder
        self.refused = set(refused)
        self.count = 0
        self.lock = threading.Lock()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refused:
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            n = self.count
        base = os.path.join(self.folder, "msg-%d" % n)
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content or b"")
        tmp = base + ".env.tmp"
        with open(tmp, "w") as f:
            f.write("FROM %s\n" % envelope.mail_from)
            for r in envelope.rcpt_tos:
                f.write("RCPT %s\n" % r)
        os.rename(tmp, base + ".env")
        return "250 Message accepted for delivery"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--refuse", action="append", default=[])
    ap.add_argument("--auth", default="")
    a = ap.parse_args()

    port = a.port
    if port == 0:
        s = socket.socket()
        s.bind((a.host, 0))
        port = s.getsockname()[1]
        s.close()

    kwargs = {}
    if a.auth:
        user, _, password = a.auth.partition(":")

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (isinstance(auth_data, LoginPassword)
                  and auth_data.login.decode() == user
                  and auth_data.password.decode() == password)
            return AuthResult(success=ok)

        kwargs = dict(authenticator=authenticator, auth_required=True,
                      auth_require_tls=False)

    ctl = Controller(Recorder(a.dir, a.refuse), hostname=a.host, port=port,
                     decode_data=False, **kwargs)
    ctl.start()
    tmp = os.path.join(a.dir, "port.tmp")
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.rename(tmp, os.path.join(a.dir, "port"))

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(0.5):
        pass
    ctl.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
