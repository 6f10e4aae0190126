#!/usr/bin/python3
"""A simulated GSM modem on TCP for the demo and the SMS benchmark.

It answers the AT commands of the SMS sender in text mode: "AT", "ATZ",
"AT&f0e0", "AT+CMGF=1", "AT+CMEE=2" with OK, "AT+CMGS="n"" with the "> "
prompt; the text is gathered until Ctrl-Z (stored, "+CMGS: k" and OK) or ESC
(dropped, OK). Everything else gets ERROR.

  modem_sim.py DIR [--host 127.0.0.1] [--port 0]

Once listening it writes the port to DIR/port. Every byte received goes to
DIR/bytes.log, every SMS to DIR/sms.log as "number<TAB>text" lines.
"""
import argparse
import os
import selectors
import signal
import socket
import sys

OK_COMMANDS = {b"AT", b"ATZ", b"AT&f0e0", b"AT+CMGF=1", b"AT+CMEE=2"}


class Modem:
    def __init__(self, folder):
        self.folder = folder
        self.line = b""
        self.in_text = False
        self.number = b""
        self.text = b""
        self.count = 0

    def feed(self, data):
        out = b""
        for b in data:
            c = bytes([b])
            if self.in_text:
                if c == b"\x1a":
                    self.in_text = False
                    self.count += 1
                    with open(os.path.join(self.folder, "sms.log"), "ab") as f:
                        f.write(self.number + b"\t" + self.text + b"\n")
                    out += b"\r\n+CMGS: %d\r\n\r\nOK\r\n" % self.count
                elif c == b"\x1b":
                    self.in_text = False
                    out += b"\r\nOK\r\n"
                elif c == b"\n" and not self.text:
                    pass
                else:
                    self.text += c
                continue
            if c == b"\r":
                if self.line:
                    out += self.command(self.line)
                self.line = b""
            elif c not in (b"\n", b"\x1a", b"\x1b"):
                self.line += c
        return out

    def command(self, line):
        if line in OK_COMMANDS:
            return b"\r\nOK\r\n"
        if line.startswith(b'AT+CMGS="') and line.endswith(b'"') and len(line) > 9:
            self.number = line[9:-1]
            self.text = b""
            self.in_text = True
            return b"\r\n> "
        return b"\r\nERROR\r\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    a = ap.parse_args()

    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((a.host, a.port))
    srv.listen(8)
    srv.setblocking(False)
    tmp = os.path.join(a.dir, "port.tmp")
    with open(tmp, "w") as f:
        f.write("%d\n" % srv.getsockname()[1])
    os.rename(tmp, os.path.join(a.dir, "port"))

    running = [True]
    signal.signal(signal.SIGTERM, lambda *_: running.__setitem__(0, False))
    signal.signal(signal.SIGINT, lambda *_: running.__setitem__(0, False))

    sel = selectors.DefaultSelector()
    sel.register(srv, selectors.EVENT_READ, None)
    while running[0]:
        for key, _ in sel.select(timeout=0.2):
            if key.data is None:
                try:
                    conn, _ = srv.accept()
                except BlockingIOError:
                    continue
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                sel.register(conn, selectors.EVENT_READ, Modem(a.dir))
                continue
            conn = key.fileobj
            try:
                data = conn.recv(4096)
            except OSError:
                data = b""
            if not data:
                sel.unregister(conn)
                conn.close()
                continue
            with open(os.path.join(a.dir, "bytes.log"), "ab") as f:
                f.write(data)
            answer = key.data.feed(data)
            if answer:
                try:
                    conn.sendall(answer)
                except OSError:
                    pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
