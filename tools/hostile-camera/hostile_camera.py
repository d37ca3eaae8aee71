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
  --answer flood       starts an answer and sends short header lines for ever
  --answer stall       starts an answer, stops in the middle of its head and
                       reads requests without answering
  --answer junk        answers as a camera would, then after a few interleaved
                       RTP packets sends bytes that are not RTSP
  --answer redirect    answers 302 with a Location of --location

  --tls-certificate PEM  serves rtsps:// (RTSP over TLS) with this certificate
                       and its key

  --at METHOD          behaves as a well-made camera (one G.711 audio stream,
                       interleaved over TCP, no login) until the first request
                       of METHOD, and misbehaves from that one on: a camera
                       that passes a client's first look and then turns

It prints, one line each, flushed:

  READY rtsp://127.0.0.1:<port>/cam     once it accepts connections
  CONNECTION <n>                         a client connected (n counts from 1)
  REQUEST <n> <METHOD> <login|no-login> [AUTHORIZATION]
                                         a request arrived on connection n,
                                         with its Authorization value if any
  AGENT <n> <user agent>                 the client's User-Agent, once per
                                         connection that sends one
  CLOSED <n> SENT <bytes>                connection n ended; what it was sent
  MARK                                   the answer to a "mark" line on stdin

Its send buffer is kept small, so SENT is close to what the client has
actually read. It exits when stdin closes or on SIGTERM. Python standard
library only.
"""

import argparse
import signal
import socket
import ssl
import struct
import sys
import threading

PATH = "/cam"
SDP = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
       "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:track1\r\n").encode()
SESSION = "5D1F2A"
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
        agent_told = False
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
            if not agent_told and fields.get("user-agent"):
                say("AGENT %d %s" % (self.number, fields["user-agent"]))
                agent_told = True
            yield method, fields.get("cseq", "0"), fields.get("authorization")

    def reply(self, cseq, status, headers=(), body=b""):
        text = "RTSP/1.0 %s\r\nCSeq: %s\r\n" % (status, cseq)
        for header in headers:
            text += header + "\r\n"
        if body:
            text += "Content-Length: %d\r\n" % len(body)
        self.send(text.encode("latin-1") + b"\r\n" + body)

    def answer_well(self, method, cseq):
        base = "rtsp://127.0.0.1:%d%s/" % (self.sock.getsockname()[1], PATH)
        if method == "OPTIONS":
            self.reply(cseq, "200 OK", ["Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER"])
        elif method == "DESCRIBE":
            self.reply(cseq, "200 OK", ["Content-Base: " + base, "Content-Type: application/sdp"], SDP)
        elif method == "SETUP":
            self.reply(cseq, "200 OK", ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1",
                                        "Session: %s;timeout=60" % SESSION])
        else:
            self.reply(cseq, "200 OK", ["Session: " + SESSION])

    def packets(self, count):
        """`count` interleaved RTP packets of G.711 silence, 20 ms each."""
        for n in range(count):
            rtp = struct.pack("!BBHII", 0x80, 0, n & 0xFFFF, n * 160, 0x1234) + b"\xff" * 160
            self.send(b"$\x00" + struct.pack("!H", len(rtp)) + rtp)

    def serve(self):
        answer = self.args.answer
        turned = self.args.at is None
        for method, cseq, login in self.requests():
            say("REQUEST %d %s %s" % (self.number, method, "login " + login if login is not None else "no-login"))
            turned = turned or method == self.args.at
            if not turned:
                self.answer_well(method, cseq)
                continue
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
            elif answer == "flood":
                self.send(("RTSP/1.0 200 OK\r\nCSeq: %s\r\n" % cseq).encode())
                lines = b"X-Flood: 1\r\n" * (CHUNK // 12)
                while True:
                    self.send(lines)
            elif answer == "stall":
                self.send(("RTSP/1.0 200 OK\r\nCSeq: %s\r\nSess" % cseq).encode())
                answer = "silent"
            elif answer == "redirect":
                self.reply(cseq, "302 Moved Temporarily", ["Location: " + self.args.location])
            elif answer == "junk":
                self.answer_well(method, cseq)
                self.packets(10)
                self.send(b"\x00\x17junk" + noise(2048))
                answer = "silent"
            elif answer == "huge-body":
                if method == "OPTIONS" and self.args.at is None:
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
        if args.tls_certificate:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(args.tls_certificate)
            connection.sock = sock = context.wrap_socket(sock, server_side=True)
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
                   choices=["silent", "garbage", "endless", "huge-body", "401", "flood", "stall", "junk", "redirect"])
    p.add_argument("--location", default="rtsp://127.0.0.1:9/cam", help="where --answer redirect sends the client")
    p.add_argument("--tls-certificate", metavar="PEM", help="serve rtsps:// with this certificate and key")
    p.add_argument("--at", metavar="METHOD", help="misbehave from the first request of METHOD on")
    p.add_argument("--length", type=int, default=1500000000,
                   help="Content-Length declared by --answer huge-body")
    args = p.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    threading.Thread(target=accept_forever, args=(listener, args), daemon=True).start()
    scheme = "rtsps" if args.tls_certificate else "rtsp"
    say("READY %s://127.0.0.1:%d%s" % (scheme, listener.getsockname()[1], PATH))
    # Lives as long as the test keeps its stdin open. "mark" is answered with
    # MARK, after every line printed before it.
    for line in sys.stdin:
        if line.strip() == "mark":
            say("MARK")


if __name__ == "__main__":
    main()
