#!/usr/bin/python3
"""A camera that misbehaves on purpose: an RTSP server on 127.0.0.1 whose
answers the test chooses, for checking what the hub does with them.

  --answer silent      accepts and reads requests, never answers
  --answer garbage     answers the first request with bytes that are not RTSP,
                       then hangs up
  --answer endless     starts a header line and never ends it
  --answer huge-body   answers OPTIONS, then DESCRIBE with a Content-Length of
                       --length bytes (default 1.5 GB) and streams that body
  --answer 401         refuses every request with 401 and a Basic challenge

It prints, one line each, flushed:

  READY rtsp://127.0.0.1:<port>/cam     once it accepts connections
  CONNECTION <n>                         a client connected (n counts from 1)
  REQUEST <n> <METHOD> <login|no-login> [AUTHORIZATION]
                                         a request arrived on connection n,
                                         with its Authorization value if any
  CLOSED <n> SENT <bytes>                connection n ended; what it was sent
  MARK                                   the answer to a "mark" line on stdin

Its send buffer is kept small, so SENT is close to what the client has
actually read. It exits when stdin closes or on SIGTERM. Python standard
library only.
"""

import argparse
import signal
import socket
import sys
import threading

PATH = "/cam"
SEND_BUFFER = 64 * 1024
CHUNK = 64 * 1024

_out = threading.Lock()


def say(line):
    with _out:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def noise(size):
    """Bytes that are not RTSP, the same on every run."""
    out = bytearray()
    state = 0x2545F491
    while len(out) < size:
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        out.append((state >> 16) & 0xFF)
    return bytes(out)


class Connection:
    def __init__(self, sock, number, args):
        self.sock = sock
        self.number = number
        self.args = args
        self.sent = 0
        self.pending = b""

    def send(self, data):
        self.sock.sendall(data)
        self.sent += len(data)

    def requests(self):
        """Yields (method, cseq, authorization or None) for each request head received."""
        while True:
            while b"\r\n\r\n" not in self.pending:
                data = self.sock.recv(4096)
                if not data:
                    return
                self.pending += data
            head, self.pending = self.pending.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            method = lines[0].split(" ", 1)[0] if lines[0] else "?"
            fields = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                fields[name.strip().lower()] = value.strip()
            body = int(fields.get("content-length", "0") or "0")
            while len(self.pending) < body:
                data = self.sock.recv(4096)
                if not data:
                    return
                self.pending += data
            self.pending = self.pending[body:]
            yield method, fields.get("cseq", "0"), fields.get("authorization")

    def reply(self, cseq, status, headers=(), body=b""):
        text = "RTSP/1.0 %s\r\nCSeq: %s\r\n" % (status, cseq)
        for header in headers:
            text += header + "\r\n"
        if body:
            text += "Content-Length: %d\r\n" % len(body)
        self.send(text.encode("latin-1") + b"\r\n" + body)

    def serve(self):
        answer = self.args.answer
        for method, cseq, login in self.requests():
            say("REQUEST %d %s %s" % (self.number, method, "login " + login if login is not None else "no-login"))
            if answer == "silent":
                continue
            if answer == "401":
                self.reply(cseq, "401 Unauthorized", ['WWW-Authenticate: Basic realm="camera"'])
            elif answer == "garbage":
                self.send(noise(2048))
                return
            elif answer == "endless":
                self.send(("RTSP/1.0 200 OK\r\nCSeq: %s\r\nX-Note: " % cseq).encode())
                line = b"x" * CHUNK
                while True:
                    self.send(line)
            elif answer == "huge-body":
                if method == "OPTIONS":
                    self.reply(cseq, "200 OK", ["Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN"])
                    continue
                self.send(("RTSP/1.0 200 OK\r\nCSeq: %s\r\nContent-Type: application/sdp\r\n"
                           "Content-Length: %d\r\n\r\n" % (cseq, self.args.length)).encode())
                left = self.args.length
                block = b"a=x-padding:" + b"z" * (CHUNK - 14) + b"\r\n"
                while left > 0:
                    part = block[:left]
                    self.send(part)
                    left -= len(part)


def handle(sock, number, args):
    connection = Connection(sock, number, args)
    try:
        connection.serve()
    except OSError:
        pass  # The client went away mid-answer: that is the point.
    finally:
        say("CLOSED %d SENT %d" % (number, connection.sent))
        sock.close()


def accept_forever(listener, args):
    number = 0
    while True:
        sock, _ = listener.accept()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SEND_BUFFER)
        number += 1
        say("CONNECTION %d" % number)
        threading.Thread(target=handle, args=(sock, number, args), daemon=True).start()


def main():
    p = argparse.ArgumentParser(description="Misbehaving RTSP camera on 127.0.0.1")
    p.add_argument("--answer", required=True,
                   choices=["silent", "garbage", "endless", "huge-body", "401"])
    p.add_argument("--length", type=int, default=1500000000,
                   help="Content-Length declared by --answer huge-body")
    args = p.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    threading.Thread(target=accept_forever, args=(listener, args), daemon=True).start()
    say("READY rtsp://127.0.0.1:%d%s" % (listener.getsockname()[1], PATH))
    # Lives as long as the test keeps its stdin open. "mark" is answered with
    # MARK, after every line printed before it.
    for line in sys.stdin:
        if line.strip() == "mark":
            say("MARK")


if __name__ == "__main__":
    main()
