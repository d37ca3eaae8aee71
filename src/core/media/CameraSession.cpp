/*
 * Runs one camera's connection cycle: start() builds the decode workers and a demux thread whose
 * connectLoop opens an RTSPSession, feeds its packets to per-media queues in runConnection, and
 * after each end closes the session, flushes the queues and waits a back-off that the timer, a
 * stop or a network wake can end. Decoder callbacks update the snapshot and the audio health
 * tracker under shared_, and a one-second clock tick that reschedules itself re-judges audio
 * health. stop() sets stopping_, interrupts the open session, joins the demux thread and then the
 * workers, and only then closes the decoders those threads use.
 */
#include "core/media/CameraSession.h"

#include "core/media/MediaLog.h"

#include <pthread.h>

#include <cinttypes>
#include <cstdio>

namespace tolly {

// Falls back to "connecting" for a value outside the enum, so the function always returns a name.
const char* caseName(ConnectionState::Kind kind) {
  switch (kind) {
    case ConnectionState::Kind::connecting: return "connecting";
    case ConnectionState::Kind::live: return "live";
    case ConnectionState::Kind::retrying: return "retrying";
    case ConnectionState::Kind::needsLogin: return "needsLogin";
  }
  return "connecting";
}

// redactor_ is built from the moved-in endpoint_, which works because endpoint_ is declared, and
// so initialised, before it.
CameraSession::CameraSession(UUID id, CameraEndpoint endpoint, std::shared_ptr<TollyClock> clock,
                             bool wantsVideo)
    : id_(id),
      endpoint_(std::move(endpoint)),
      clock_(std::move(clock)),
      redactor_(endpoint_),
      wantsVideo_(wantsVideo) {}

// Threads and timers capture this, so they must all end before the members go.
CameraSession::~CameraSession() { stop(); }

std::string CameraSession::logPrefix() const { return "camera " + id_.string() + ": "; }

// The snapshot is changed under shared_, but the broadcast goes out after the lock is released, so
// subscribers never run under it.
void CameraSession::publishState(const ConnectionState& state) {
  {
    std::lock_guard lock(shared_);
    snapshot_.state = state;
  }
  stateCast_.publish(state);
}

void CameraSession::start() {
  // lifecycle_ keeps a concurrent stop() from seeing workers or threads half built.
  std::lock_guard life(lifecycle_);
  {
    std::lock_guard lock(shared_);
    // The running check and the reset happen under one lock, so a second start() returns before
    // touching anything; bumping runs_ lets health ticks from an earlier run end their chain.
    if (running_) return;
    running_ = true;
    stopping_ = false;
    ++runs_;
    wake_ = false;
    demuxDone_ = false;
    connections_ = 0;
    // A new tracker each run, so audio health never carries over from a previous run.
    tracker_ = std::make_unique<AudioHealthTracker>(audioHealthPolicy, *clock_);
  }
  // Listeners are reset to the default connection state and health before any thread can publish.
  publishState(ConnectionState{});
  audioCast_.publish(AudioHealth{});
  // Decoders outlive stop/start cycles: made once here, closed by stop().
  if (!audioDecoder_) {
    // The decoder runs only on the audio thread, which stop() joins.
    audioDecoder_ = std::make_unique<AudioDecoder>(
        audioChunkSize, *clock_, [this](AudioChunk chunk) { deliverAudio(std::move(chunk)); });
  }
  // Callbacks are copied now, so changing onAudio or onVideo while running takes effect only at
  // the next start().
  deliver_ = onAudio;
  audioWorker_ = std::make_unique<DecodeWorker>(
      "tolly-audio", std::make_shared<PacketQueue>(128, false),
      [this](const DecodeWork& work) { handleAudio(work); });
  audioWorker_->start();
  if (wantsVideo_) {
    if (!videoDecoder_) {
      videoDecoder_ = std::make_unique<VideoDecoder>(
          videoPolicy, *clock_, [this](const VideoFrame& frame) { deliverVideo(frame); });
    }
    deliverVideo_ = onVideo;
    // A slow decoder loses whole picture groups, never half of one.
    videoWorker_ = std::make_unique<DecodeWorker>(
        "tolly-video", std::make_shared<PacketQueue>(90, true),
        [this](const DecodeWork& work) { handleVideo(work); });
    videoWorker_->start();
  }
  // Health is judged every second from here on, even while the first connection attempt is still
  // opening.
  scheduleHealthTick();
  demux_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "tolly-demux");
    connectLoop();
    // demuxDone_ is set under shared_ after connectLoop returns, so stop() can wait on demuxCond_
    // with a time limit before its join().
    std::lock_guard lock(shared_);
    demuxDone_ = true;
    demuxCond_.notify_all();
  });
}

void CameraSession::scheduleHealthTick() {
  int run;
  {
    std::lock_guard lock(shared_);
    // The run number read here ties the new tick to this run.
    run = runs_;
  }
  // Weak: a tick that fires while the session is being released does nothing;
  // a tick of an earlier run (stopped, then started again) ends its chain.
  auto tick = clock_->schedule(1.0, [weak = weak_from_this(), run] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->shared_);
      if (!self->running_ || self->stopping_ || self->runs_ != run) return;
    }
    self->evaluateAudioHealth();
    self->scheduleHealthTick();
  });
  // The tick is kept only if this run is still current; if a stop or restart came in between, it
  // is cancelled so it cannot outlive that run.
  std::lock_guard lock(shared_);
  if (runs_ == run && running_ && !stopping_) {
    healthTick_ = std::move(tick);
  } else {
    tick->cancel();
  }
}

void CameraSession::stop() {
  std::lock_guard life(lifecycle_);
  std::shared_ptr<RTSPSession> current;
  std::shared_ptr<ScheduledCall> tick;
  {
    std::lock_guard lock(shared_);
    if (!running_) return;
    // stopping_ makes every loop of the demux thread and any later tick give up; current_ and the
    // tick are taken under the lock but acted on outside it.
    stopping_ = true;
    current = current_;
    tick = std::move(healthTick_);
  }
  if (tick) tick->cancel();
  // Interrupting the session makes a blocked FFmpeg call on the demux thread return so that thread
  // can see stopping_.
  if (current) current->interrupt();
  {
    // Notifying under wakeMutex_ means a waitBackoff that has just checked stopping_ and is about
    // to wait cannot miss this wake-up.
    std::lock_guard wake(wakeMutex_);
    wakeCond_.notify_all();
  }
  if (demux_.joinable()) {
    // The interrupt makes FFmpeg return at its next poll, but not from a call
    // that ignores it (a host name lookup): say so rather than wait silently.
    {
      std::unique_lock lock(shared_);
      if (!demuxCond_.wait_for(lock, std::chrono::duration<double>(demuxExitWarning),
                               [&] { return demuxDone_; })) {
        mediaLog::log(logPrefix() + "demux thread did not exit in " +
                      std::to_string(static_cast<int>(demuxExitWarning)) +
                      " s; still waiting (socket stays owned)");
      }
    }
    demux_.join();
  }
  // Workers are joined after the demux thread, so no new packets reach their queues; each join
  // finishes its queue first.
  if (audioWorker_) {
    audioWorker_->join();
    audioWorker_.reset();
  }
  if (videoWorker_) {
    videoWorker_->join();
    videoWorker_.reset();
  }
  // Decoders are closed only after their threads are joined, because those threads use them.
  if (audioDecoder_) audioDecoder_->close();
  if (videoDecoder_) videoDecoder_->close();
  std::lock_guard lock(shared_);
  running_ = false;
  stopping_ = false;
  current_.reset();
}

void CameraSession::networkBecameAvailable() {
  // wake_ is set under shared_ while wakeMutex_ is held, keeping the documented lock order; with
  // no wait in progress the flag stays set and ends the next wait that is not after a rejected
  // login.
  std::lock_guard wake(wakeMutex_);
  {
    std::lock_guard lock(shared_);
    wake_ = true;
  }
  wakeCond_.notify_all();
}

CameraSnapshot CameraSession::snapshot() const {
  std::lock_guard lock(shared_);
  return snapshot_;
}

int CameraSession::connectionCount() const {
  std::lock_guard lock(shared_);
  return connections_;
}

VideoDecoder::Stats CameraSession::videoStats() const {
  std::lock_guard lock(shared_);
  return videoStats_;
}

void CameraSession::connectLoop() {
  // failures counts attempts in a row that did not go live; hadConnection marks that some attempt
  // opened, so later attempts publish connecting again.
  int failures = 0;
  bool hadConnection = false;
  for (;;) {
    {
      std::lock_guard lock(shared_);
      if (stopping_) return;
    }
    // A new RTSPSession each attempt; stopping_ is checked again before storing it, so stop()
    // either finds it in current_ to interrupt or the loop returns.
    auto session = std::make_shared<RTSPSession>(endpoint_, timeouts, *clock_);
    {
      std::lock_guard lock(shared_);
      if (stopping_) return;
      current_ = session;
    }
    // The first attempt skips this because start() has already published connecting.
    if (failures > 0 || hadConnection) publishState(ConnectionState{});

    std::string reason;
    bool needsLogin = false;
    // next is the count to continue from: a connection that went live resets it to 0, and any
    // other end keeps the current count.
    int next = failures;
    try {
      session->open();
      {
        std::lock_guard lock(shared_);
        ++connections_;
      }
      const ConnectionEnd end = runConnection(*session);
      reason = end.reason;
      next = end.wentLive ? 0 : failures;
      hadConnection = true;
    } catch (const RTSPError& error) {
      // A stop that cuts into open() ends the loop with no back-off and no retrying state.
      if (error.kind == RTSPError::Kind::stopped) {
        session->close();
        std::lock_guard lock(shared_);
        current_.reset();
        return;
      }
      reason = error.description();
      needsLogin = error.kind == RTSPError::Kind::needsLogin;
    }
    session->close();
    {
      std::lock_guard lock(shared_);
      current_.reset();
    }
    audioWorker_->queue().flush();
    if (videoWorker_) videoWorker_->queue().flush();
    {
      std::lock_guard lock(shared_);
      if (stopping_) return;
    }

    // E.g. a connection that went live and then dropped gives failures 1 and, with the defaults, 2
    // s plus up to 0.4 s of jitter; a third open failing in a row gives failures 3 and a base of 8
    // s.
    failures = next + 1;
    // A rejected login waits the fixed needsLoginDelay with no random share.
    const double delay = needsLogin ? backoff.needsLoginDelay
                                    : backoff.delay(failures, std::uniform_real_distribution<double>(
                                                                  0.0, 1.0)(jitter_));
    // The reason is scrubbed once here, so both the log line and the published state carry the
    // redacted text.
    reason = redactor_.scrub(reason);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", delay);
    mediaLog::log(logPrefix() + reason + "; next try in " + seconds + " s");
    // The timer starts before the state is published: whoever reacts to
    // "retrying" (a test moving its clock) finds the wait already counting.
    // Weak: the clock may run this after a stop and the session's release;
    // it then finds nothing to wake.
    auto fired = std::make_shared<bool>(false);
    auto timer = clock_->schedule(delay, [weak = weak_from_this(), fired] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard wake(self->wakeMutex_);
      *fired = true;
      self->wakeCond_.notify_all();
    });
    publishState(needsLogin ? ConnectionState{ConnectionState::Kind::needsLogin, {}, 0}
                            : ConnectionState::retrying(reason, delay));
    // A network wake may end only a wait that did not follow a rejected login.
    waitBackoff(*fired, !needsLogin);
    // Cancels the timer when the wait ended through a stop or a network wake before it fired.
    timer->cancel();
  }
}

void CameraSession::waitBackoff(const bool& fired, bool networkEndsIt) {
  // Counted on the monotonic clock: a wall-clock step never strands a camera.
  std::unique_lock wake(wakeMutex_);
  for (;;) {
    {
      std::lock_guard lock(shared_);
      // A network that comes back does not make a password right: a rejected
      // login waits its full delay, or a camera that locks accounts after a
      // few failures would lock this one. (The network monitor reports once
      // at start, during the first attempt: that alone would make two.)
      const bool done = stopping_ || (wake_ && networkEndsIt);
      // wake_ is cleared on every pass, so a network wake during a login wait is used up and
      // cannot cut the next wait short.
      wake_ = false;
      if (done) return;
    }
    if (fired) return;
    wakeCond_.wait(wake);
  }
}

CameraSession::ConnectionEnd CameraSession::runConnection(RTSPSession& session) {
  // -1 for a missing stream never equals a packet's stream_index, so such packets fall through to
  // the unref branch.
  const int audioIndex = session.audio() ? session.audio()->index : -1;
  const int videoIndex = session.video() ? session.video()->index : -1;
  if (session.audio()) {
    // Configure items go through the same queues as packets, so each worker sets up its decoder
    // before this connection's first packet.
    audioWorker_->queue().pushConfigure(session.audio()->codecpar, session.audio()->timeBase);
  }
  if (videoWorker_ && session.video()) {
    videoWorker_->queue().pushConfigure(session.video()->codecpar, session.video()->timeBase);
  }
  {
    std::lock_guard lock(shared_);
    // The tracker learns whether this connection has audio at all, and decodedSinceOpen_ restarts
    // so going live is judged per connection.
    tracker_->connectionOpened(audioIndex >= 0);
    decodedSinceOpen_ = false;
  }
  // Publishes the verdict for the new connection now rather than at the next tick.
  evaluateAudioHealth();
  mediaLog::log(logPrefix() + "opened audio=" +
                (session.audio() ? session.audio()->codecName() : std::string("none")) +
                " video=" + (session.video() ? session.video()->codecName() : std::string("none")));

  // A copy of the configured detector, reset so each connection starts from fresh timing.
  PacketStallDetector stall = stallDetector;
  stall.reset();
  AVPacket* packet = av_packet_alloc();
  // The caller treats this as an end that never went live.
  if (!packet) return {"out of memory", false};
  ConnectionEnd end;
  std::optional<double> firstPacketAt;
  int consecutiveErrors = 0;
  for (;;) {
    // read() runs without shared_; stopping_ is checked right after, so a read cut short by stop()
    // ends as "stopped".
    const int rc = session.read(packet);
    {
      std::lock_guard lock(shared_);
      if (stopping_) {
        av_packet_unref(packet);
        end.reason = "stopped";
        break;
      }
    }
    if (rc < 0) {
      if (rc == AVERROR(EAGAIN)) continue;
      // With a stop already ruled out, an exit means the session cut the read itself; overran()
      // tells an endless answer from a camera that went quiet.
      if (rc == AVERROR_EXIT) {
        end.reason = session.overran() ? RTSPError{RTSPError::Kind::endlessAnswer, 0, {}}.description()
                                       : "Camera stopped sending";
        break;
      }
      if (rc == AVERROR_EOF) {
        end.reason = "Stream ended";
        break;
      }
      // Other read errors end the connection only on the third in a row; a good packet resets the
      // count at the bottom of the loop.
      if (++consecutiveErrors < 3) continue;
      end.reason = "Read failed (" + avErrorString(rc) + ")";
      break;
    }
    const double now = clock_->now();
    // Packets of any stream, used or not, start the clock for going live.
    if (!firstPacketAt) firstPacketAt = now;
    if (packet->stream_index == audioIndex) {
      stall.packet(PacketStallDetector::Stream::audio, now);
      {
        std::lock_guard lock(shared_);
        tracker_->packetReceived();
      }
      audioWorker_->queue().push(packet);
    } else if (packet->stream_index == videoIndex) {
      stall.packet(PacketStallDetector::Stream::video, now);
      if (videoWorker_) {
        videoWorker_->queue().push(packet);
      } else {
        av_packet_unref(packet);
      }
    } else {
      av_packet_unref(packet);
    }
    // Live once any decoder has produced output, or once packets have flowed for
    // liveByPacketsAfter seconds with nothing decoded: with the default 3, a first packet at 10.0
    // s and one at 13.0 s make it live.
    if (!end.wentLive) {
      bool decoded;
      {
        std::lock_guard lock(shared_);
        decoded = decodedSinceOpen_;
      }
      if (decoded || now - *firstPacketAt >= liveByPacketsAfter) {
        publishState(ConnectionState{ConnectionState::Kind::live, {}, 0});
        end.wentLive = true;
      }
    }
    // The detector judges from packet arrival times alone; its reason becomes the connection's end
    // reason.
    if (auto stalled = stall.stalled(now)) {
      end.reason = *stalled;
      break;
    }
    consecutiveErrors = 0;
  }
  av_packet_free(&packet);
  return end;
}

void CameraSession::handleAudio(const DecodeWork& work) {
  // Runs on the audio worker thread, once per queued item.
  if (const auto* configure = std::get_if<DecodeConfigure>(&work)) {
    try {
      // A codec that cannot be opened is reported to the tracker and logged; the connection itself
      // goes on.
      audioDecoder_->configure(configure->parameters);
    } catch (const DecoderError& error) {
      {
        std::lock_guard lock(shared_);
        tracker_->decodeFailed(error.what());
      }
      mediaLog::log(logPrefix() + "audio " + error.what());
    }
    return;
  }
  if (!audioDecoder_->isConfigured()) return;
  // Decode errors only feed the tracker; chunks come back through deliverAudio inside this call.
  const auto result = audioDecoder_->decode(std::get<AVPacket*>(work));
  if (const auto* failure = std::get_if<AudioDecoder::Error>(&result)) {
    std::lock_guard lock(shared_);
    tracker_->decodeFailed(failure->message);
  }
}

void CameraSession::deliverAudio(AudioChunk chunk) {
  {
    // Runs inside decode() on the audio thread; state is updated under shared_, and the subscriber
    // is called after the lock is released.
    std::lock_guard lock(shared_);
    tracker_->pcmDecoded(chunk.peakDB);
    // Any decoded audio lets the demux thread mark the connection live at its next packet.
    decodedSinceOpen_ = true;
    snapshot_.lastAudioAt = chunk.hostTime;
    snapshot_.levelDB = chunk.rmsDB;
  }
  if (deliver_) deliver_(chunk);
}

void CameraSession::handleVideo(const DecodeWork& work) {
  if (const auto* configure = std::get_if<DecodeConfigure>(&work)) {
    try {
      // Unlike audio, a failed video configure is only logged and does not reach the audio health
      // tracker.
      videoDecoder_->configure(configure->parameters, configure->timeBase);
    } catch (const DecoderError& error) {
      // No pictures on this connection; sound goes on.
      mediaLog::log(logPrefix() + "video " + error.what());
    }
  } else {
    if (!videoDecoder_->isConfigured()) return;
    videoDecoder_->decode(std::get<AVPacket*>(work));
  }
  // Stats are copied after every item, configure items included, so videoStats() is at most one
  // item behind.
  const VideoDecoder::Stats stats = videoDecoder_->stats();
  std::lock_guard lock(shared_);
  videoStats_ = stats;
}

void CameraSession::deliverVideo(const VideoFrame& frame) {
  // lastFrameAt is the clock's time when the frame is delivered.
  const double now = clock_->now();
  {
    std::lock_guard lock(shared_);
    decodedSinceOpen_ = true;
    snapshot_.lastFrameAt = now;
    snapshot_.videoSize = std::make_pair(frame.width, frame.height);
  }
  if (deliverVideo_) deliverVideo_(frame);
}

void CameraSession::evaluateAudioHealth() {
  // The health tick and the demux thread both decide; whoever decides first
  // publishes first, so listeners never end on a stale verdict.
  std::lock_guard verdict(verdictMutex_);
  AudioHealth health;
  bool changed;
  {
    std::lock_guard lock(shared_);
    // Null only before the first start().
    if (!tracker_) return;
    health = tracker_->health();
    // Published every time; logged only when the verdict differs from the one in the snapshot.
    changed = !(snapshot_.audio == health);
    snapshot_.audio = health;
  }
  audioCast_.publish(health);
  if (changed) mediaLog::log(logPrefix() + "audio health " + describe(health));
}

}  // namespace tolly
