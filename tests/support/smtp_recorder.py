#!/usr/bin/python3
"""A recording SMTP server on loopback (aiosmtpd) for the tests and the demo.

Every accepted message is written to DIR as msg-N.env (one line "FROM addr",
then one line "RCPT addr" per recipient, then "TLS" when it came over
STARTTLS) and msg-N.eml (the data exactly as received, CR LF kept), the .env
last, so a reader that sees it finds both. Every refused RCPT adds a line to
DIR/refused.txt, every AUTH attempt a line "AUTH tls" or "AUTH plain" to
DIR/auth.txt, every STARTTLS a line "STARTTLS" to DIR/starttls.txt. Once
listening, the port is written to DIR/port.

  smtp_recorder.py DIR [--host 127.0.0.1] [--port 0] [--refuse ADDR]...
                       [--auth USER:PASSWORD] [--tls | --tls-broken]
                       [--tls-broken-after MS] [--hang-mail]
                       [--hang-mail-after N]

--refuse: RCPT TO that address gets 550. --auth: AUTH is required (plain
text allowed without TLS) and only USER:PASSWORD passes. --tls: STARTTLS is
offered with a self-signed certificate for another name, made here with
openssl. --tls-broken: STARTTLS is offered and answered "220", then the
server sends bytes that are not TLS and closes the connection;
--tls-broken-after makes it wait MS milliseconds before that. --hang-mail:
MAIL FROM is never answered. --hang-mail-after N: MAIL FROM is answered
until N messages are accepted, then never (a stall on a reused connection).
The server greets with a fixed name: aiosmtpd would otherwise look up the
machine's own name for every connection, which costs seconds where the
name servers do not answer.
"""
import argparse
import asyncio
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Recorder:
    def __init__(self, folder, refused):
        self.folder = folder
        self.refused = set(refused)
        self.count = 0
        self.lock = threading.Lock()

    def note(self, name, line):
        with self.lock:
            with open(os.path.join(self.folder, name), "a") as f:
                f.write(line + "\n")

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refused:
            self.note("refused.txt", address)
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
            if session.ssl is not None:
                f.write("TLS\n")
        os.rename(tmp, base + ".env")
        return "250 Message accepted for delivery"


class NotTls(asyncio.Protocol):
    """Answers the client's first handshake bytes with plain text and closes,
    after a delay when one is set."""

    def __init__(self, transport, smtp, delay):
        self.transport = transport
        self.smtp = smtp
        self.delay = delay
        self.answered = False

    def data_received(self, data):
        if self.answered:
            return
        self.answered = True
        asyncio.get_event_loop().call_later(self.delay, self.answer)

    def answer(self):
        if self.transport.is_closing():
            return
        self.transport.write(b"this is not a TLS record\r\n" * 8)
        self.transport.close()

    def connection_lost(self, exc):
        self.smtp.connection_lost(exc)


class RecordingSMTP(SMTP):
    """Notes every STARTTLS; never answers MAIL FROM once hang_mail_after
    messages are accepted (-1: always answers)."""

    hang_mail_after = -1

    async def smtp_STARTTLS(self, arg):
        self.event_handler.note("starttls.txt", "STARTTLS")
        await super().smtp_STARTTLS(arg)

    async def smtp_MAIL(self, arg):
        if 0 <= self.hang_mail_after <= self.event_handler.count:
            await asyncio.sleep(3600)
        await super().smtp_MAIL(arg)


class BrokenTlsSMTP(RecordingSMTP):
    """Says yes to STARTTLS, then answers the handshake with plain text."""

    delay = 0.0

    async def smtp_STARTTLS(self, arg):
        self.event_handler.note("starttls.txt", "STARTTLS")
        # No await between the reply and the swap: the client's handshake
        # cannot reach the SMTP reader first.
        self.transport.write(b"220 Ready to start TLS\r\n")
        self.transport.set_protocol(NotTls(self.transport, self, self.delay))


class RecordingController(Controller):
    def factory(self):
        return RecordingSMTP(self.handler, **self.SMTP_kwargs)


class BrokenTlsController(Controller):
    def factory(self):
        return BrokenTlsSMTP(self.handler, **self.SMTP_kwargs)


def self_signed_context(folder):
    """A server context with a fresh self-signed certificate for a name that
    is not the address the clients use."""
    key = os.path.join(folder, "key.pem")
    cert = os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2",
                    "-subj", "/CN=relay.example.invalid"],
                   check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--refuse", action="append", default=[])
    ap.add_argument("--auth", default="")
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--tls-broken", action="store_true")
    ap.add_argument("--tls-broken-after", type=int, default=0)
    ap.add_argument("--hang-mail", action="store_true")
    ap.add_argument("--hang-mail-after", type=int, default=-1)
    a = ap.parse_args()
    RecordingSMTP.hang_mail_after = 0 if a.hang_mail else a.hang_mail_after
    BrokenTlsSMTP.delay = a.tls_broken_after / 1000.0
    recorder = Recorder(a.dir, a.refuse)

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
            recorder.note("auth.txt",
                          "AUTH tls" if session.ssl is not None else "AUTH plain")
            ok = (isinstance(auth_data, LoginPassword)
                  and auth_data.login.decode() == user
                  and auth_data.password.decode() == password)
            return AuthResult(success=ok)

        kwargs = dict(authenticator=authenticator, auth_required=True,
                      auth_require_tls=False)

    if a.tls or a.tls_broken:
        kwargs["tls_context"] = self_signed_context(a.dir)
    factory = BrokenTlsController if a.tls_broken else RecordingController
    ctl = factory(recorder, hostname=a.host, port=port,
                  server_hostname="smtp-recorder.test", decode_data=False,
                  **kwargs)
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
