#!/usr/bin/python3
"""A stand-in network camera for tests: an RTSP server on 127.0.0.1.

Serves one audio stream (a recording or a live test tone, as AAC or G.711
u-law) and optionally an H.264 test-pattern video stream, paced in real time.
Prints one line "READY rtsp://127.0.0.1:<port><path>" once it accepts
connections. Commands arrive on stdin, one per line, and each is answered by
"OK <command>" once it has taken effect:

  stop          drop every client and close the listening port
  start         listen again on the same port
  mute-audio    audio packets stop while video keeps flowing
  unmute-audio  audio packets flow again
  garble-audio  audio packets keep flowing with bytes no decoder reads
                (AAC; G.711 turns to noise); ungarble-audio ends it
  quit          exit

With --scene the sound is a quiet room instead of a file, and more commands
script a night:

  play FILE     play FILE over the room for every client now connected;
                each prints "PLAYING FILE <t>" as its first sample leaves
  silence       packets of zeros (a muted microphone); unsilence ends it
  freeze        no packet of any kind (a wedged camera); thaw ends it
  password NEW  the login changes; every client is dropped
  slow SECONDS  each DESCRIBE is answered that much later (0: at once)

With --announce-play it also prints "PLAYING <t>" whenever a recording starts
playing from its beginning for a client (t: when its first sample leaves, on
CLOCK_MONOTONIC in seconds), so a benchmark can tell when each sound was sent.

Every connection gets its own stream, as from a camera that starts encoding
when asked: a recording plays from its beginning for each client and, without
--loop, ends that client's stream at its end. Only interleaved TCP transport is
offered, so no UDP port is opened.

It exits when stdin closes or on SIGTERM, so a test that dies leaves no camera
behind.

With --tls-certificate it serves rtsps:// (RTSP over TLS) with that
certificate, as cameras do with certificates of their own making.

With --hang it is instead a TCP port that accepts connections and never
answers (a camera that is wedged); it then needs no GStreamer.

Runs with /usr/bin/python3: Debian's GObject bindings are built for it.
"""

import argparse
import os
import selectors
import signal
import socket
import sys


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def fail(message):
    sys.stderr.write("fake_camera: " + message + "\n")
    sys.stderr.flush()
    sys.exit(2)


class LineReader:
    """Splits bytes read from a file descriptor into lines."""

    def __init__(self, fd):
        self.fd = fd
        self.pending = b""

    def read(self):
        """Returns the complete lines now available, or None at end of input."""
        try:
            data = os.read(self.fd, 4096)
        except OSError:
            data = b""
        if not data:
            return None
        self.pending += data
        *lines, self.pending = self.pending.split(b"\n")
        return [l.decode("utf-8", "replace").strip() for l in lines]


def run_hanging_port(args):
    # Accepts and reads everything, answers nothing. Accepted sockets are kept
    # open so the client sees neither a reply nor a close.
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    listener.setblocking(False)
    port = listener.getsockname()[1]

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ, "listener")
    sel.register(0, selectors.EVENT_READ, "stdin")
    stdin = LineReader(0)
    say("READY rtsp://127.0.0.1:%d%s" % (port, args.path))
    while True:
        for key, _ in sel.select():
            if key.data == "listener":
                try:
                    conn, _ = listener.accept()
                except BlockingIOError:
                    continue
                conn.setblocking(False)
                sel.register(conn, selectors.EVENT_READ, "client")
            elif key.data == "client":
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
            else:
                lines = stdin.read()
                if lines is None:
                    return
                for line in lines:
                    if line == "quit":
                        say("OK quit")
                        return
                    if line:
                        say("ERR unknown command " + line)


def parse_args():
    p = argparse.ArgumentParser(description="Fake RTSP camera on 127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="0 picks a free port")
    p.add_argument("--path", default="/cam")
    src = p.add_mutually_exclusive_group()
    src.add_argument("--audio", metavar="FILE", help="any file GStreamer can decode")
    src.add_argument("--tone", action="store_true", help="live test tone (default)")
    src.add_argument("--scene", action="store_true",
                     help="a quiet room; clips play on the play command")
    p.add_argument("--loop", action="store_true",
                   help="restart the file at its end so the stream never ends")
    p.add_argument("--announce-play", action="store_true",
                   help='print "PLAYING <t>" when a recording starts (again) for a '
                        'client, t on CLOCK_MONOTONIC in seconds')
    p.add_argument("--codec", choices=["aac", "pcmu"], default="aac")
    p.add_argument("--video", action="store_true", help="add an H.264 test pattern")
    p.add_argument("--no-audio", action="store_true",
                   help="no audio stream at all (with --video: a camera without a microphone)")
    p.add_argument("--video-pattern", default="ball",
                   help="videotestsrc pattern of the video, e.g. smpte for colour bars")
    p.add_argument("--video-kbps", type=int, default=128,
                   help="the video's bit rate; cameras send 1000 to 4000, in several "
                        "packets a frame")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--tls-certificate", metavar="PEM",
                   help="serve rtsps:// with this certificate and its key (one PEM file)")
    p.add_argument("--hang", action="store_true",
                   help="accept TCP connections and never answer")
    args = p.parse_args()
    if not args.path.startswith("/"):
        p.error("--path must start with /")
    if (args.user is None) != (args.password is None):
        p.error("--user and --password go together")
    if args.no_audio and not args.video:
        p.error("--no-audio needs --video")
    if not 16 <= args.video_kbps <= 20000:
        p.error("--video-kbps must be 16..20000")
    if not 0 <= args.port <= 65535:
        p.error("--port must be 0..65535")
    return args


if __name__ == "__main__":
    arguments = parse_args()
    if arguments.hang:
        run_hanging_port(arguments)
    else:
        from rtsp_camera import run_camera
        run_camera(arguments, say, fail, LineReader)
