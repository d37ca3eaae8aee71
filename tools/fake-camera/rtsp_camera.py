"""The RTSP side of fake_camera.py, built on the GStreamer RTSP server."""

import os
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gio, GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

# Each codec as a camera would send it: raw format fed to the encoder, and the
# encoder/payloader chain. The valve sits right after the encoder so muting
# stops audio packets without disturbing the pipeline's clock or video; the
# garbler after it turns the encoded sound into bytes no decoder reads, in
# packets as well-formed as before.
GARBLER = "breakmydata name=audiogarble probability=0.0 set-to=255"
CODECS = {
    "aac": ("audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2",
            48000, 2, "audioconvert ! avenc_aac bitrate=64000 ! valve name=audiovalve "
                      "! " + GARBLER + " ! rtpmp4gpay name=pay0 pt=97"),
    "pcmu": ("audio/x-raw,format=S16LE,layout=interleaved,rate=8000,channels=1",
             8000, 1, "mulawenc ! valve name=audiovalve ! " + GARBLER + " ! rtppcmupay name=pay0"),
}

# Small so the encoder costs little; 25 frames a second as cameras send, which
# also lets clients finish estimating the frame rate within a second.
# Above the default bit rate the ball becomes noise: the ball compresses to
# about 128 kbit/s whatever the encoder is allowed.
VIDEO = ("videotestsrc is-live=true pattern={pattern} "
         "! video/x-raw,width=320,height=240,framerate=25/1 "
         "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 "
         "bitrate={kbps} threads=1 "
         "! video/x-h264,profile=baseline "
         "! valve name=videovalve ! rtph264pay name=pay1 pt=96 config-interval=-1")

CHUNK_SECONDS = 0.02


def decode_file(path, caps):
    """Decodes a whole file into raw samples of the given caps."""
    if not os.path.isfile(path):
        raise RuntimeError("no such file: " + path)
    pipeline = Gst.parse_launch(
        "filesrc name=src ! decodebin ! audioconvert ! audioresample "
        "! capsfilter name=caps ! appsink name=sink sync=false")
    pipeline.get_by_name("src").set_property("location", path)
    pipeline.get_by_name("caps").set_property("caps", Gst.Caps.from_string(caps))
    chunks = []

    def on_sample(sink):
        buf = sink.emit("pull-sample").get_buffer()
        chunks.append(buf.extract_dup(0, buf.get_size()))
        return Gst.FlowReturn.OK

    sink = pipeline.get_by_name("sink")
    sink.set_property("emit-signals", True)
    sink.connect("new-sample", on_sample)
    pipeline.set_state(Gst.State.PLAYING)
    # An undecodable file posts an error and never reaches end of stream.
    message = pipeline.get_bus().timed_pop_filtered(
        30 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    pipeline.set_state(Gst.State.NULL)
    if message is None:
        raise RuntimeError("decoding %s took longer than 30 s" % path)
    if message.type == Gst.MessageType.ERROR:
        err, _ = message.parse_error()
        raise RuntimeError("cannot decode %s: %s" % (path, err.message))
    data = b"".join(chunks)
    if not data:
        raise RuntimeError("no audio in " + path)
    return data


class FileFeeder:
    """Feeds one media's appsrc from decoded samples as a live source.

    Timestamps start at the running time of the first request, so the file
    plays from its beginning at the pace of the pipeline clock, like a
    microphone that was switched on when the client connected.
    """

    def __init__(self, appsrc, data, rate, channels, loop, announce=None):
        self.data = data
        self.announce = announce
        self.loop = loop
        self.bytes_per_frame = 2 * channels
        self.rate = rate
        self.chunk = int(rate * CHUNK_SECONDS) * self.bytes_per_frame
        self.offset = 0
        self.frames = 0
        self.base = None
        appsrc.connect("need-data", self.on_need_data)
        appsrc.connect("seek-data", self.on_seek_data)

    def on_seek_data(self, _appsrc, _position):
        # Clients ask to play from 0 and a live source accepts. What was made
        # while preparing the stream never reached the client, so the file
        # starts over; the flush restarts running time, so timestamps do too.
        self.base = None
        self.frames = 0
        self.offset = 0
        return True

    def on_need_data(self, appsrc, _length):
        if self.base is None:
            self.base = appsrc.get_clock().get_time() - appsrc.get_base_time()
            self.announce_start(appsrc)
        if self.offset >= len(self.data):
            if not self.loop:
                appsrc.emit("end-of-stream")
                return
            self.offset = 0
            self.announce_start(appsrc)
        piece = self.data[self.offset:self.offset + self.chunk]
        self.offset += len(piece)
        frames = len(piece) // self.bytes_per_frame
        buf = Gst.Buffer.new_wrapped(piece)
        buf.pts = self.base + Gst.util_uint64_scale(self.frames, Gst.SECOND, self.rate)
        buf.duration = Gst.util_uint64_scale(frames, Gst.SECOND, self.rate)
        self.frames += frames
        appsrc.emit("push-buffer", buf)

    def announce_start(self, appsrc):
        """Tells when the file's first sample (from here) leaves: the
        pipeline's clock is the system's monotonic clock, so a benchmark can
        set this beside its own CLOCK_MONOTONIC time stamps."""
        if self.announce is None:
            return
        pts = self.base + Gst.util_uint64_scale(self.frames, Gst.SECOND, self.rate)
        self.announce("PLAYING %.6f" % ((appsrc.get_base_time() + pts) / Gst.SECOND))


class SceneFeeder:
    """Feeds one media's appsrc as a live room: a quiet hiss (never digital
    silence, so the hub does not judge the microphone silent), over which a
    clip plays when asked, or packets of zeros while the camera is silenced.
    """

    HISS_PEAK = 40  # About -58 dBFS: a quiet nursery, well above -85.

    def __init__(self, appsrc, camera):
        self.camera = camera
        self.bytes_per_frame = 2 * camera.channels
        self.rate = camera.rate
        self.frames_per_chunk = int(self.rate * CHUNK_SECONDS)
        self.chunk = self.frames_per_chunk * self.bytes_per_frame
        self.base = None
        self.frames = 0
        self.clip = None
        self.clip_offset = 0
        self.announce_clip = None
        appsrc.connect("need-data", self.on_need_data)
        appsrc.connect("seek-data", self.on_seek_data)

    def on_seek_data(self, _appsrc, _position):
        self.base = None
        self.frames = 0
        return True

    def play(self, samples, tag):
        self.clip = samples
        self.clip_offset = 0
        self.announce_clip = tag

    def on_need_data(self, appsrc, _length):
        if self.base is None:
            self.base = appsrc.get_clock().get_time() - appsrc.get_base_time()
        pts = self.base + Gst.util_uint64_scale(self.frames, Gst.SECOND, self.rate)
        if self.clip is not None and self.announce_clip is not None:
            # When the clip's first sample is due to leave, on CLOCK_MONOTONIC.
            self.camera.say("PLAYING %s %.6f" % (self.announce_clip,
                                                 (appsrc.get_base_time() + pts) / Gst.SECOND))
            self.announce_clip = None
        if self.camera.silenced:
            piece = bytes(self.chunk)
        elif self.clip is not None:
            piece = self.clip[self.clip_offset:self.clip_offset + self.chunk]
            self.clip_offset += len(piece)
            if self.clip_offset >= len(self.clip):
                self.clip = None
            piece += self.camera.hiss[:self.chunk - len(piece)]
        else:
            start = (self.frames * self.bytes_per_frame) % (len(self.camera.hiss) - self.chunk)
            start -= start % self.bytes_per_frame
            piece = self.camera.hiss[start:start + self.chunk]
        buf = Gst.Buffer.new_wrapped(piece)
        buf.pts = pts
        buf.duration = Gst.util_uint64_scale(self.frames_per_chunk, Gst.SECOND, self.rate)
        self.frames += self.frames_per_chunk
        appsrc.emit("push-buffer", buf)


def make_hiss(rate, channels, seconds=2):
    """Deterministic low-level noise, 16-bit little-endian interleaved."""
    import random
    rng = random.Random(7)
    peak = SceneFeeder.HISS_PEAK
    frames = [rng.randint(-peak, peak) for _ in range(rate * seconds)]
    out = bytearray()
    for f in frames:
        out += f.to_bytes(2, "little", signed=True) * channels
    return bytes(out)


class Camera:
    def __init__(self, args, say):
        self.args = args
        self.say = say
        caps, self.rate, self.channels, encode = CODECS[args.codec]
        self.samples = None
        self.caps = caps
        self.scene = getattr(args, "scene", False)
        self.clips = {}
        self.feeders = set()
        self.silenced = False
        self.frozen = False
        self.slow = 0.0
        if self.scene:
            self.hiss = make_hiss(self.rate, self.channels)
            source = ("appsrc name=audiosrc is-live=true format=time stream-type=seekable "
                      "max-bytes=%d caps=\"%s\""
                      % (int(self.rate * self.channels * 2 * 0.1), caps))
        elif args.audio:
            self.samples = decode_file(args.audio, caps)
            source = ("appsrc name=audiosrc is-live=true format=time stream-type=seekable "
                      "max-bytes=%d caps=\"%s\""
                      % (int(self.rate * self.channels * 2 * 0.1), caps))
        else:
            source = ("audiotestsrc is-live=true wave=sine freq=440 volume=0.3 "
                      "samplesperbuffer=%d ! %s"
                      % (int(self.rate * CHUNK_SECONDS), caps))
        description = "%s ! %s" % (source, encode)
        if getattr(args, "no_audio", False):
            description = ""
        if args.video:
            pattern = args.video_pattern
            if pattern == "ball" and args.video_kbps > 128:
                pattern = "snow"
            video = VIDEO.format(kbps=args.video_kbps, pattern=pattern)
            if not description:
                # The server takes its streams from pay0 on.
                video = video.replace("name=pay1", "name=pay0")
            description += " " + video
        # Fail before READY when an element is missing, not at the first client.
        Gst.parse_launch(description).set_state(Gst.State.NULL)
        self.launch = "( " + description + " )"
        self.port = args.port
        self.muted = False
        self.garbled = False
        self.media = set()
        self.server = None
        self.source_id = None

    def make_factory(self):
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(self.launch)
        # Interleaved TCP only: no UDP sockets are ever opened.
        factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
        factory.connect("media-configure", self.on_media_configure)
        if self.args.user is not None or self.args.tls_certificate is not None:
            factory.add_role_from_structure(Gst.Structure.new_from_string(
                "viewer, media.factory.access=(boolean)true, "
                "media.factory.construct=(boolean)true"))
        return factory

    def start(self):
        if self.server is not None:
            return
        server = GstRtspServer.RTSPServer()
        server.set_address("127.0.0.1")
        server.set_service(str(self.port))
        if self.args.user is not None or self.args.tls_certificate is not None:
            auth = GstRtspServer.RTSPAuth()
            token = GstRtspServer.RTSPToken()
            token.set_string("media.factory.role", "viewer")
            if self.args.user is not None:
                auth.add_basic(GstRtspServer.RTSPAuth.make_basic(
                    self.args.user, self.args.password), token)
            else:
                auth.set_default_token(token)
            if self.args.tls_certificate is not None:
                auth.set_tls_certificate(
                    Gio.TlsCertificate.new_from_file(self.args.tls_certificate))
            server.set_auth(auth)
        server.get_mount_points().add_factory(self.args.path, self.make_factory())
        server.connect("client-connected", self.on_client)
        self.source_id = server.attach(None)
        if self.source_id == 0:
            raise RuntimeError("cannot listen on 127.0.0.1:%d" % self.port)
        self.server = server
        # Later starts reuse the port clients already know.
        self.port = server.get_bound_port()

    def stop(self):
        if self.server is None:
            return
        # Removing the source closes the listening socket: new connections
        # are refused, as by a camera that went away.
        GLib.Source.remove(self.source_id)
        remove = GstRtspServer.RTSPFilterResult.REMOVE
        self.server.client_filter(lambda *_: remove)
        self.server.get_session_pool().filter(lambda *_: remove)
        self.server = None
        self.source_id = None

    def play(self, path):
        """Plays a clip over the room sound for every client now connected;
        each prints PLAYING <path> <t> as its first sample leaves."""
        if not self.scene:
            raise RuntimeError("play needs --scene")
        if path not in self.clips:
            self.clips[path] = decode_file(path, self.caps)
        if not self.feeders:
            raise RuntimeError("no client is connected")
        for feeder in self.feeders:
            feeder.play(self.clips[path], path)

    def set_silenced(self, silenced):
        self.silenced = silenced

    def set_frozen(self, frozen):
        """No packet of any kind leaves while frozen (a wedged encoder)."""
        self.frozen = frozen
        for media in self.media:
            for name in ("audiovalve", "videovalve"):
                valve = media.get_element().get_by_name(name)
                if valve is not None:
                    valve.set_property("drop", frozen or (name == "audiovalve" and self.muted))

    def set_password(self, password):
        """A changed login: clients are dropped and must log in again."""
        if self.args.user is None:
            raise RuntimeError("the camera has no login")
        self.args.password = password
        if self.server is not None:
            self.stop()
            self.start()

    def set_slow(self, seconds):
        """Each DESCRIBE is answered only after this long (0: at once)."""
        self.slow = seconds

    def on_client(self, _server, client):
        def before_describe(_client, _context):
            if self.slow > 0:
                # Holds this camera's whole server, as a busy camera's CPU would.
                import time
                time.sleep(self.slow)
            return GstRtsp.RTSPStatusCode.OK
        client.connect("pre-describe-request", before_describe)

    def set_muted(self, muted):
        self.muted = muted
        for media in self.media:
            valve = media.get_element().get_by_name("audiovalve")
            if valve is not None:
                valve.set_property("drop", muted)

    def set_garbled(self, garbled):
        self.garbled = garbled
        for media in self.media:
            garbler = media.get_element().get_by_name("audiogarble")
            if garbler is not None:
                garbler.set_property("probability", 1.0 if garbled else 0.0)

    def on_media_configure(self, _factory, media):
        element = media.get_element()
        audio = element.get_by_name("audiovalve")
        if audio is not None:
            audio.set_property("drop", self.muted or self.frozen)
            element.get_by_name("audiogarble").set_property("probability", 1.0 if self.garbled else 0.0)
        video = element.get_by_name("videovalve")
        if video is not None:
            video.set_property("drop", self.frozen)
        if self.scene:
            feeder = SceneFeeder(element.get_by_name("audiosrc"), self)
            self.feeders.add(feeder)
            media.connect("unprepared", lambda m: self.feeders.discard(feeder))
        elif self.samples is not None:
            FileFeeder(element.get_by_name("audiosrc"), self.samples,
                       self.rate, self.channels, self.args.loop,
                       self.say if self.args.announce_play else None)
        self.media.add(media)
        media.connect("unprepared", lambda m: self.media.discard(m))

    def url(self):
        scheme = "rtsps" if self.args.tls_certificate is not None else "rtsp"
        return "%s://127.0.0.1:%d%s" % (scheme, self.port, self.args.path)


def run_camera(args, say, fail, line_reader):
    Gst.init(None)
    try:
        camera = Camera(args, say)
        camera.start()
    except (RuntimeError, GLib.Error) as e:
        fail(str(e))

    loop = GLib.MainLoop()

    def finish():
        try:
            camera.stop()
            sys.stdout.flush()
        finally:
            # Skips interpreter teardown, which can stall on GStreamer threads.
            os._exit(0)

    commands = {
        "stop": camera.stop,
        "start": camera.start,
        "mute-audio": lambda: camera.set_muted(True),
        "unmute-audio": lambda: camera.set_muted(False),
        "garble-audio": lambda: camera.set_garbled(True),
        "ungarble-audio": lambda: camera.set_garbled(False),
        "silence": lambda: camera.set_silenced(True),
        "unsilence": lambda: camera.set_silenced(False),
        "freeze": lambda: camera.set_frozen(True),
        "thaw": lambda: camera.set_frozen(False),
    }
    # Commands with an argument: "play FILE", "password NEW", "slow SECONDS".
    with_argument = {
        "play": camera.play,
        "password": camera.set_password,
        "slow": lambda seconds: camera.set_slow(float(seconds)),
    }
    stdin = line_reader(0)

    def on_stdin(_fd, _condition):
        lines = stdin.read()
        if lines is None:
            finish()
        for line in lines:
            if not line:
                continue
            if line == "quit":
                say("OK quit")
                finish()
            action = commands.get(line)
            verb, _, argument = line.partition(" ")
            if action is None and argument and verb in with_argument:
                action = lambda: with_argument[verb](argument)  # noqa: E731
            if action is None:
                say("ERR unknown command " + line)
                continue
            try:
                action()
                say("OK " + line)
            except (RuntimeError, ValueError, GLib.Error) as e:
                say("ERR %s: %s" % (line, e))
        return True

    GLib.io_add_watch(0, GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP | GLib.IOCondition.ERR,
                      on_stdin)
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, finish)
    say("READY " + camera.url())
    loop.run()
