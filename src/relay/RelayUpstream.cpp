/*
 * Keeps one path's connection to its camera and hands the camera's RTP packets to every attached
 * reader outlet. connect runs the camera check and opens the proxy on a detached thread;
 * preflighted then builds, on the main context, an rtspsrc pipeline reading the proxy, with one
 * appsink per pad whose callback forwards packets under mutex_, video grouped into frames. The
 * state goes from connecting to ready once no-more-pads fired and every stream has caps; errors,
 * end of stream, silence or a proxy cut go through lose, which disconnects and schedules a backoff
 * retry.
 */
#include "relay/RelayUpstream.h"

#include "relay/CameraPreflight.h"
#include "relay/CameraProxy.h"
#include "relay/RelaySay.h"

#include <gst/app/gstappsink.h>
#include <gst/rtsp/gstrtsptransport.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

namespace tolly::relay {
namespace {

// Retry delays start at 1 s and double after each scheduled retry up to 30 s (1, 2, 4, 8, 16, 30,
// 30); a stream becoming ready resets them to 1.
constexpr int kFirstRetrySeconds = 1;
constexpr int kLastRetrySeconds = 30;
// As the hub's own camera sessions wait after a refused login.
constexpr int kLoginRetrySeconds = 60;
// A frame larger than this is handed on in parts: a bound on what one hop
// holds back.
constexpr guint kMostPacketsPerFrame = 64;

// Runs `work` on the main context, keeping the upstream alive until then.
void onMainContext(std::shared_ptr<RelayUpstream> self, std::function<void(RelayUpstream&)> work) {
  // The heap Call owns the strong reference and the work; the destroy notify deletes it after the
  // call, or when the source is dropped unrun, so the upstream is released either way.
  struct Call {
    std::shared_ptr<RelayUpstream> self;
    std::function<void(RelayUpstream&)> work;
  };
  // A null context is the global default one; if the calling thread owns or can acquire it, the
  // work runs inside this call instead of later.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* call = static_cast<Call*>(data);
        call->work(*call->self);
        return G_SOURCE_REMOVE;
      },
      new Call{std::move(self), std::move(work)}, [](gpointer data) { delete static_cast<Call*>(data); });
}

// `text` with the camera URL and any URL login in it replaced, since the
// source URL carries the camera's password.
std::string withoutLogins(std::string text, const std::string& source) {
  // Every occurrence of the whole source URL goes first; the empty-source guard keeps find from
  // matching at position 0 forever.
  for (std::size_t at; !source.empty() && (at = text.find(source)) != std::string::npos;) {
    text.replace(at, source.size(), "(camera)");
  }
  for (std::size_t scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", scheme + 3)) {
    const std::size_t start = scheme + 3;
    const std::size_t end = text.find_first_of("/ \t", start);
    const std::size_t at = text.rfind('@', end == std::string::npos ? text.size() : end);
    if (at != std::string::npos && at >= start) text.replace(start, at - start, "***");
  }
  return text;
}

// The kind of a camera connection's failure, in the words the hub uses for
// the same failure when it reads the camera itself.
RelayUpstream::Failure failureOf(const GError* error, std::string_view debug) {
  // Resource errors with a known code decide first; otherwise the debug text is searched for fixed
  // phrases, timeouts before connection failures, and anything else is "other".
  if (error && error->domain == GST_RESOURCE_ERROR) {
    if (error->code == GST_RESOURCE_ERROR_NOT_AUTHORIZED) return {"login", "Wrong username or password"};
    if (error->code == GST_RESOURCE_ERROR_NOT_FOUND) return {"notFound", "No stream at that path"};
  }
  if (debug.find("Timeout") != std::string_view::npos || debug.find("timed out") != std::string_view::npos) {
    return {"timedOut", "Camera did not answer"};
  }
  if (debug.find("Failed to connect") != std::string_view::npos) return {"connect", "Could not connect to the camera"};
  return {"other", "Camera error"};
}

// Given to each appsink's callbacks: the upstream and the index its pad received in onPad; deleted
// by the callbacks' destroy notify.
struct SinkContext {
  RelayUpstream* upstream;
  std::size_t stream;
};

}  // namespace

RelayUpstream::RelayUpstream(RelayFile::Path path, int silenceLimitSeconds, OnLost onLost)
    : path_(std::move(path)), silenceLimitSeconds_(silenceLimitSeconds), onLost_(std::move(onLost)) {}

// Releases each stream's caps reference and any frame list not yet forwarded.
RelayUpstream::~RelayUpstream() {
  std::lock_guard lock(mutex_);
  clearStreamsLocked();
}

void RelayUpstream::clearStreamsLocked() {
  for (auto& stream : streams_) {
    gst_caps_replace(&stream.caps, nullptr);
    if (stream.frame) gst_buffer_list_unref(stream.frame);
  }
  streams_.clear();
}

// An on-demand path connects only when waitReady asks for it.
void RelayUpstream::start() {
  if (!path_.onDemand) connect();
}

// stopped_ is set first so main-context calls already queued (waitReady's, preflighted,
// reviewDemand, scheduleRetry) return without reconnecting; both timers go before disconnect tears
// the pipeline down.
void RelayUpstream::stop() {
  stopped_ = true;
  for (guint* timer : {&retryTimer_, &closeTimer_}) {
    if (*timer) g_source_remove(*timer);
    *timer = 0;
  }
  disconnect();
}

bool RelayUpstream::ready() const {
  std::lock_guard lock(mutex_);
  return state_ == State::ready;
}

std::optional<RelayUpstream::Failure> RelayUpstream::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

bool RelayUpstream::waitReady(int seconds) {
  if (path_.onDemand) {
    {
      std::lock_guard lock(mutex_);
      // Marked connecting here so the wait below does not end at once on an idle state before the
      // main context has started the connection.
      if (state_ == State::idle) state_ = State::connecting;  // The call below connects.
    }
    onMainContext(shared_from_this(), [](RelayUpstream& self) {
      if (self.stopped_) return;
      {
        std::lock_guard lock(self.mutex_);
        self.wanted_ = true;
      }
      // No second attempt while a pipeline, a pending retry or a camera check is already under
      // way; reviewDemand then cancels any pending close.
      if (!self.pipeline_ && !self.retryTimer_ && !self.preflighting_) self.connect();
      self.reviewDemand();
    });
  }
  std::unique_lock lock(mutex_);
  // While waiters_ is above zero the close timer holds off, so the camera is not closed under a
  // reader waiting for it.
  ++waiters_;
  readyChanged_.wait_for(lock, std::chrono::seconds(seconds), [this] { return state_ != State::connecting; });
  --waiters_;
  return state_ == State::ready;
}

// Each returned caps carries its own reference for the caller to drop; the vector is empty unless
// the upstream is ready.
std::vector<GstCaps*> RelayUpstream::caps() const {
  std::lock_guard lock(mutex_);
  std::vector<GstCaps*> all;
  if (state_ != State::ready) return all;
  for (const auto& stream : streams_) all.push_back(gst_caps_ref(stream.caps));
  return all;
}

// The returned handle points at the outlet but owns nothing: outlets_ keeps it, and the deleter
// only detaches it, through a weak reference, so a handle outliving the upstream does nothing.
std::shared_ptr<void> RelayUpstream::attach(std::unique_ptr<Outlet> outlet) {
  const Outlet* key = outlet.get();
  {
    std::lock_guard lock(mutex_);
    outlets_.push_back(std::move(outlet));
  }
  // A newly attached reader cancels a pending close on an on-demand path.
  onMainContext(shared_from_this(), [](RelayUpstream& self) { self.reviewDemand(); });
  std::weak_ptr<RelayUpstream> weak = weak_from_this();
  return std::shared_ptr<void>(const_cast<Outlet*>(key), [weak](void* gone) {
    if (auto self = weak.lock()) self->detach(static_cast<const Outlet*>(gone));
  });
}

void RelayUpstream::detach(const Outlet* outlet) {
  // The outlet is destroyed when released leaves scope, after mutex_ is released, so its appsrc
  // references are dropped without the lock held.
  std::unique_ptr<Outlet> released;
  {
    std::lock_guard lock(mutex_);
    const auto at = std::find_if(outlets_.begin(), outlets_.end(), [&](const auto& o) { return o.get() == outlet; });
    if (at == outlets_.end()) return;
    released = std::move(*at);
    outlets_.erase(at);
  }
  // Only on-demand paths track demand; the others keep their camera whatever the number of
  // readers.
  if (path_.onDemand) onMainContext(shared_from_this(), [](RelayUpstream& self) { self.reviewDemand(); });
}

void RelayUpstream::reviewDemand() {
  if (!path_.onDemand || stopped_) return;
  bool idle = false;
  {
    std::lock_guard lock(mutex_);
    idle = outlets_.empty();
  }
  if (!idle) {
    if (closeTimer_) g_source_remove(closeTimer_);
    closeTimer_ = 0;
    return;
  }
  // One close timer at a time: a second empty review keeps the first countdown.
  if (closeTimer_) return;
  closeTimer_ = g_timeout_add_seconds(
      static_cast<guint>(path_.closeAfterSeconds),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<RelayUpstream*>(data);
        {
          std::lock_guard lock(self->mutex_);
          // Returning continue fires the timer again after another closeAfterSeconds.
          if (self->waiters_ > 0) return G_SOURCE_CONTINUE;  // A reader is waiting for the camera.
          self->closeTimer_ = 0;
          // A reader that attached while the timer ran keeps the camera open.
          if (!self->outlets_.empty()) return G_SOURCE_REMOVE;
          // Cleared so scheduleRetry does not reconnect an on-demand path nobody reads.
          self->wanted_ = false;
        }
        // A pending retry would otherwise reconnect right after the close.
        if (self->retryTimer_) g_source_remove(self->retryTimer_);
        self->retryTimer_ = 0;
        if (self->pipeline_) say("[path " + self->path_.name + "] no readers, closing the camera connection");
        self->disconnect();
        return G_SOURCE_REMOVE;
      },
      this);
}

void RelayUpstream::connect() {
  {
    std::lock_guard lock(mutex_);
    // The old streams go and the state is connecting before the check starts, so caps() returns
    // nothing and waiters keep waiting until this attempt is ready or fails.
    clearStreamsLocked();
    noMorePads_ = false;
    state_ = State::connecting;
  }
  say("[path " + path_.name + "] connecting to the camera");
  // The look before rtspsrc blocks: on a thread of its own, holding the
  // upstream weakly; a stop or a newer attempt meanwhile drops its answer.
  const int attempt = ++attempt_;
  preflighting_ = true;
  // attempt_ numbers this try; disconnect and every newer connect bump it, so preflighted drops an
  // answer whose number no longer matches. The thread holds only a weak reference and copies, so
  // the upstream may go while it blocks.
  std::thread([weak = weak_from_this(), source = path_.source, attempt] {
    auto refusal = CameraPreflight::check(source);
    using Opened = std::variant<std::unique_ptr<CameraProxy>, Failure>;
    Opened opened = Failure{};
    if (!refusal) {
      auto proxy = CameraProxy::open(source);
      if (auto* failure = std::get_if<CameraProxy::Failure>(&proxy)) {
        opened = Failure{failure->kind, failure->text};
      } else {
        opened = std::get<std::unique_ptr<CameraProxy>>(std::move(proxy));
      }
    }
    // With the upstream gone, the answer, and any proxy in it, is destroyed on this thread.
    if (auto self = weak.lock()) {
      // Shared: a main-context call is copyable.
      auto held = std::make_shared<Opened>(std::move(opened));
      onMainContext(std::move(self), [attempt, refusal = std::move(refusal), held](RelayUpstream& upstream) {
        upstream.preflighted(attempt, refusal, std::move(*held));
      });
    }
  }).detach();
}

void RelayUpstream::preflighted(int attempt, const std::optional<std::string>& refusal,
                                std::variant<std::unique_ptr<CameraProxy>, Failure> proxy) {
  // A stale attempt or a stopped upstream drops the answer; the proxy in it is destroyed on
  // return.
  if (attempt != attempt_ || stopped_) return;
  preflighting_ = false;
  std::optional<Failure> failure;
  if (refusal) {
    // A refusal text containing "never ended" is classed endlessAnswer, any other invalidAnswer.
    failure = Failure{refusal->find("never ended") != std::string::npos ? "endlessAnswer" : "invalidAnswer", *refusal};
  } else if (auto* unconnected = std::get_if<Failure>(&proxy)) {
    failure = *unconnected;
  }
  if (failure) {
    say("[path " + path_.name + "] camera lost: " + failure->text);
    {
      std::lock_guard lock(mutex_);
      failure_ = std::move(failure);
      // Idle, then onLost_ reports the path; scheduleRetry, when it goes ahead, moves to retrying
      // and wakes waitReady callers.
      state_ = State::idle;
    }
    onLost_(path_.name);
    scheduleRetry();
    return;
  }
  proxy_ = std::get<std::unique_ptr<CameraProxy>>(std::move(proxy));
  startPipeline();
}

void RelayUpstream::startPipeline() {
  GstElement* source = gst_element_factory_make("rtspsrc", nullptr);
  if (!source) {
    say("[path " + path_.name + "] cannot pull: the rtspsrc element is missing");
    proxy_.reset();
    return;
  }
  pipeline_ = gst_pipeline_new(nullptr);
  // TCP only, and a connection that hangs fails after 10 s instead of 20.
  // The proxy speaks TLS to an rtsps:// camera (the certificate not checked,
  // as when the hub reads it itself); rtspsrc reaches it over loopback.
  g_object_set(source, "location", proxy_->url().c_str(), "protocols", GST_RTSP_LOWER_TRANS_TCP, "latency", 200u,
               "tcp-timeout", G_GUINT64_CONSTANT(10000000), nullptr);
  gst_bin_add(GST_BIN(pipeline_), source);
  // Whatever thread reports the cut, it is handled on the main context and counts only while the
  // same attempt still has a pipeline, so a cut after a disconnect or a reconnect is ignored.
  proxy_->start([weak = weak_from_this(), attempt = attempt_](const CameraProxy::Failure& cut) {
    auto self = weak.lock();
    if (!self) return;
    onMainContext(std::move(self), [attempt, cut](RelayUpstream& upstream) {
      if (attempt == upstream.attempt_ && upstream.pipeline_) upstream.lose(cut.text, Failure{cut.kind, cut.text});
    });
  });
  g_signal_connect(source, "pad-added",
                   G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) { static_cast<RelayUpstream*>(self)->onPad(pad); }),
                   this);
  g_signal_connect(source, "no-more-pads",
                   G_CALLBACK(+[](GstElement*, gpointer self) { static_cast<RelayUpstream*>(self)->onNoMorePads(); }),
                   this);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
  busWatch_ = gst_bus_add_watch(bus, busWatch, this);
  gst_object_unref(bus);
  // The silence clock starts now, so a camera that never sends is lost as well.
  lastPacket_ = g_get_monotonic_time();
  // Checked every second: with silenceLimitSeconds_ 10, the camera is lost at the first tick 10 s
  // or more after the last packet, so 10 to 11 s after it.
  silenceTimer_ = g_timeout_add_seconds(
      1,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<RelayUpstream*>(data);
        const gint64 silent = g_get_monotonic_time() - self->lastPacket_;
        if (silent < gint64{self->silenceLimitSeconds_} * G_USEC_PER_SEC) return G_SOURCE_CONTINUE;
        // Zeroed before lose so its disconnect does not also remove this source while it
        // dispatches.
        self->silenceTimer_ = 0;  // Removed by returning false.
        self->lose("no packet from the camera for " + std::to_string(self->silenceLimitSeconds_) + " s");
        return G_SOURCE_REMOVE;
      },
      this);
  // A pipeline that cannot start is torn down and retried with the usual backoff.
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    say("[path " + path_.name + "] cannot start the camera connection");
    disconnect();
    scheduleRetry();
  }
}

void RelayUpstream::disconnect() {
  // Bumping attempt_ also makes queued proxy cuts and camera-check answers of the old attempt
  // no-ops.
  ++attempt_;  // A look at the camera under way no longer counts.
  preflighting_ = false;
  // Without a pipeline only the proxy is dropped and a connecting state falls back to idle; the
  // notify ends any waitReady with false instead of at its timeout.
  if (!pipeline_) {
    proxy_.reset();
    std::lock_guard lock(mutex_);
    if (state_ == State::connecting) state_ = State::idle;
    readyChanged_.notify_all();
    return;
  }
  // The bus watch and silence timer go first so neither runs against a pipeline being torn down.
  for (guint* watch : {&busWatch_, &silenceTimer_}) {
    if (*watch) g_source_remove(*watch);
    *watch = 0;
  }
  // Waits for the streaming threads, so no callback runs after this.
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  gst_object_unref(pipeline_);
  pipeline_ = nullptr;
  proxy_.reset();
  std::lock_guard lock(mutex_);
  state_ = State::idle;
  noMorePads_ = false;
  readyChanged_.notify_all();
}

// Does nothing after stop, while a retry is pending, or for an on-demand path no reader wants.
void RelayUpstream::scheduleRetry() {
  int delay = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || retryTimer_ || (path_.onDemand && !wanted_)) return;
    // A login refusal always waits 60 s; any other failure takes the current backoff.
    delay = failure_ && failure_->kind == "login" ? kLoginRetrySeconds : retryDelay_;
    // Doubles even after a login refusal: retryDelay_ 16 becomes 30, capped from 32, and stays 30.
    retryDelay_ = std::min(retryDelay_ * 2, kLastRetrySeconds);
    // retrying is not connecting, so waitReady callers return false now rather than waiting out
    // the delay.
    state_ = State::retrying;
    readyChanged_.notify_all();
  }
  say("[path " + path_.name + "] retrying in " + std::to_string(delay) + " s");
  retryTimer_ = g_timeout_add_seconds(
      static_cast<guint>(delay),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<RelayUpstream*>(data);
        // Zeroed first so the retry counts as done and a failure of this attempt can schedule the
        // next one.
        self->retryTimer_ = 0;
        self->connect();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Streams are indexed in pad order; the new slot has no caps, so the upstream cannot become ready
// until this stream's first sample brings them.
void RelayUpstream::onPad(GstPad* pad) {
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    index = streams_.size();
    streams_.push_back({});
  }
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  // max-buffers 1 without drop: the streaming thread waits on newSample rather than queueing or
  // dropping packets here.
  g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 1u, "drop", FALSE, nullptr);
  // A callback rather than the "new-sample" signal: no signal emission per
  // packet.
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = newSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new SinkContext{this, index},
                             [](gpointer data) { delete static_cast<SinkContext*>(data); });
  // pipeline_ is set before the pipeline starts and cleared only after its
  // streaming threads stopped.
  gst_bin_add(GST_BIN(pipeline_), sink);
  // A sink added to a running pipeline would otherwise stay in NULL and refuse data.
  gst_element_sync_state_with_parent(sink);
  GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkPad);
  gst_object_unref(sinkPad);
}

// rtspsrc has announced its last pad; ready still waits for caps on every stream.
void RelayUpstream::onNoMorePads() {
  std::lock_guard lock(mutex_);
  noMorePads_ = true;
  markReadyLocked();
}

// Runs on the stream's streaming thread and returns OK on every path, so a missing sample does not
// stop the stream.
GstFlowReturn RelayUpstream::newSample(GstAppSink* sink, gpointer data) {
  const auto* context = static_cast<SinkContext*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  context->upstream->onSample(context->stream, sample);
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

void RelayUpstream::onSample(std::size_t stream, GstSample* sample) {
  lastPacket_ = g_get_monotonic_time();
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  std::lock_guard lock(mutex_);
  // A sample arriving after the streams were cleared for a new attempt is dropped.
  if (stream >= streams_.size()) return;
  Stream& current = streams_[stream];
  // Caps come from the first sample that carries them; the media field decides whether the stream
  // is grouped into frames.
  if (!current.caps) {
    if (GstCaps* caps = gst_sample_get_caps(sample)) {
      current.caps = gst_caps_ref(caps);
      const gchar* media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
      current.video = media && std::string_view(media) == "video";
      markReadyLocked();
    }
  }
  if (!buffer) return;
  guint8 header[8];
  // Non-video streams, and buffers shorter than an RTP header, go to every outlet one by one.
  if (!current.video || gst_buffer_extract(buffer, 0, header, sizeof header) != sizeof header) {
    for (const auto& outlet : outlets_) outlet->push(stream, buffer);
    return;
  }
  // The RTP marker bit, the top bit of byte 1, ends a frame; bytes 4 to 7 are the big-endian
  // timestamp.
  const bool last = header[1] & 0x80;
  const guint32 timestamp = static_cast<guint32>(header[4]) << 24 | static_cast<guint32>(header[5]) << 16 |
                            static_cast<guint32>(header[6]) << 8 | header[7];
  // A camera that leaves out the marker: the next frame's first packet ends
  // the frame before it.
  if (current.frame && timestamp != current.frameTimestamp) forwardFrameLocked(current, stream);
  if (!current.frame) {
    current.frame = gst_buffer_list_new();
    current.frameTimestamp = timestamp;
  }
  gst_buffer_list_add(current.frame, gst_buffer_ref(buffer));
  // A 100-packet frame with the marker on its last packet goes out as 64 packets, then 36 when the
  // marker arrives.
  if (last || gst_buffer_list_length(current.frame) >= kMostPacketsPerFrame) forwardFrameLocked(current, stream);
}

// Called with mutex_ held, so outlets_ cannot change during the loop; the list is unreferenced
// once every outlet was given it.
void RelayUpstream::forwardFrameLocked(Stream& current, std::size_t index) {
  GstBufferList* frame = std::exchange(current.frame, nullptr);
  for (const auto& outlet : outlets_) outlet->push(index, frame);
  gst_buffer_list_unref(frame);
}

void RelayUpstream::markReadyLocked() {
  // Ready needs a connecting state, no-more-pads seen, at least one stream and caps on each; it is
  // called from both onNoMorePads and the first capped sample, whichever comes last.
  if (state_ != State::connecting || !noMorePads_ || streams_.empty()) return;
  for (const auto& stream : streams_) {
    if (!stream.caps) return;
  }
  state_ = State::ready;
  // Readiness resets the backoff to 1 s and forgets the previous failure.
  retryDelay_ = kFirstRetrySeconds;
  failure_.reset();
  readyChanged_.notify_all();
  say("[path " + path_.name + "] stream ready");
}

gboolean RelayUpstream::busWatch(GstBus*, GstMessage* message, gpointer data) {
  // Returning false removes the watch; onBus does so only after it lost the connection.
  return static_cast<RelayUpstream*>(data)->onBus(message) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

bool RelayUpstream::onBus(GstMessage* message) {
  // Only errors and end of stream end the connection; any other message keeps the watch.
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR && GST_MESSAGE_TYPE(message) != GST_MESSAGE_EOS) return true;
  std::string why = "the camera ended the stream";
  Failure failure{"other", "Camera ended the stream"};
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    // The debug text may hold the camera URL: it only tells the kind of
    // failure and is never printed.
    gst_message_parse_error(message, &error, &debug);
    why = error ? withoutLogins(error->message, path_.source) : "camera error";
    failure = failureOf(error, debug ? debug : "");
    if (error) g_error_free(error);
    g_free(debug);
  }
  // rtspsrc saw the proxy cut the camera: the cut says why.
  if (const auto cut = proxy_ ? proxy_->cut() : std::nullopt) {
    why = cut->text;
    failure = Failure{cut->kind, cut->text};
  }
  busWatch_ = 0;  // Removed by returning false.
  // Read before lose replaces failure_; the TCP probe later refines failure_ only while it is
  // still "connect".
  const bool unconnected = failure.kind == "connect";
  lose(why, failure);
  if (unconnected) classifyConnectFailure();
  return false;
}

// Tries a plain TCP connection to the source URI, port 554 when the URI names none, and turns the
// socket error into refused, unreachable or timedOut; failure_ is overwritten only if still
// "connect", so a newer failure is not undone.
void RelayUpstream::classifyConnectFailure() {
  // The camera connection's error does not say why no connection was made;
  // one plain TCP connection to the camera does, without a request.
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_timeout(client, 10);
  g_socket_client_connect_to_uri_async(
      client, path_.source.c_str(), 554, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the heap weak_ptr so it is freed on every return path.
        std::unique_ptr<std::weak_ptr<RelayUpstream>> weak(static_cast<std::weak_ptr<RelayUpstream>*>(data));
        GError* error = nullptr;
        if (GSocketConnection* connection =
                g_socket_client_connect_to_uri_finish(G_SOCKET_CLIENT(source), result, &error)) {
          g_object_unref(connection);
        }
        std::optional<Failure> found;
        if (error && error->domain == G_IO_ERROR) {
          if (error->code == G_IO_ERROR_CONNECTION_REFUSED) found = Failure{"refused", "Camera refused the connection"};
          if (error->code == G_IO_ERROR_HOST_UNREACHABLE || error->code == G_IO_ERROR_NETWORK_UNREACHABLE ||
              error->code == G_IO_ERROR_NOT_FOUND) {
            found = Failure{"unreachable", "Cannot reach the camera"};
          }
          if (error->code == G_IO_ERROR_TIMED_OUT) found = Failure{"timedOut", "Camera did not answer"};
        } else if (error && error->domain == G_RESOLVER_ERROR) {
          found = Failure{"unreachable", "Cannot reach the camera"};
        }
        if (error) g_error_free(error);
        const auto self = weak->lock();
        // Other errors, or a connection that succeeded, leave failure_ as "connect".
        if (!self || !found) return;
        std::lock_guard lock(self->mutex_);
        if (self->failure_ && self->failure_->kind == "connect") self->failure_ = std::move(found);
      },
      new std::weak_ptr<RelayUpstream>(weak_from_this()));
  g_object_unref(client);  // The connection attempt holds its own reference.
}

// failure_ is set before disconnect so a waiter it wakes already sees it through failure(),
// onLost_ runs once the pipeline is gone, and scheduleRetry comes last so it picks its delay from
// the new failure.
void RelayUpstream::lose(const std::string& why, std::optional<Failure> failure) {
  say("[path " + path_.name + "] camera lost: " + why);
  {
    std::lock_guard lock(mutex_);
    // A call without a failure, as from the silence timer, is recorded as timedOut.
    failure_ = failure ? std::move(failure) : Failure{"timedOut", "Camera did not answer"};
  }
  disconnect();
  onLost_(path_.name);
  scheduleRetry();
}

}  // namespace tolly::relay
