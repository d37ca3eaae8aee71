#include "relay/WebRtcFeed.h"

#include "relay/RelaySay.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace tolly::relay {
namespace {

// What the camera's packets may pile up to before the feed's pipeline, when
// it falls behind: the oldest are dropped.
constexpr guint64 kBacklogBytes = 512 * 1024;
// Voice at a quality a parent hears breathing by, at a small part of a
// home network.
constexpr int kOpusBitrate = 32000;
// Half of Opus's default effort: the same voice to the ear at about half the
// encoder's CPU, which a hub listening to several rooms at once feels.
constexpr int kOpusComplexity = 5;
// 40 ms a packet: half the packets of Opus's usual 20 ms, and with them half
// of every listener's per-packet work (payloading, SRTP, sending), for 20 ms
// more delay.
constexpr const char* kOpusFrameMs = "40";
constexpr guint kSoundCheckMilliseconds = 500;
// Camera sound counts as still arriving when its newest packet is younger.
constexpr gint64 kArrivingMicroseconds = G_USEC_PER_SEC;

constexpr const char* kNotDecoded = "Sound stopped: the camera's sound could not be decoded";
constexpr const char* kNotEncoded = "Sound stopped: the sound could not be encoded for the browser";

struct SinkContext {
  WebRtcFeed* feed;
  bool video;
};

std::string fieldOf(GstCaps* caps, const char* field) {
  const gchar* value = gst_structure_get_string(gst_caps_get_structure(caps, 0), field);
  return value ? value : "";
}

GstElement* make(const char* factory) {
  GstElement* element = gst_element_factory_make(factory, nullptr);
  if (!element) say("ERR cannot serve browsers: the GStreamer element " + std::string(factory) + " is missing");
  return element;
}

GstElement* newAppSink(WebRtcFeed* feed, bool video, GstFlowReturn (*onSample)(GstAppSink*, gpointer)) {
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 4u, "drop", TRUE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = onSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new SinkContext{feed, video},
                             [](gpointer data) { delete static_cast<SinkContext*>(data); });
  return sink;
}

}  // namespace

WebRtcFeed::Listener::Listener(GstElement* audio, GstElement* video)
    : audio_(GST_ELEMENT(gst_object_ref(audio))), video_(video ? GST_ELEMENT(gst_object_ref(video)) : nullptr) {}

WebRtcFeed::Listener::~Listener() {
  gst_object_unref(audio_);
  if (video_) gst_object_unref(video_);
}

WebRtcFeed::WebRtcFeed(std::shared_ptr<RelayUpstream> upstream, OnStopped onStopped)
    : upstream_(std::move(upstream)), onStopped_(std::move(onStopped)) {}

WebRtcFeed::~WebRtcFeed() {
  stopped_ = true;  // Going away is no failure to report.
  if (soundCheck_) g_source_remove(soundCheck_);
  outlet_.reset();
  if (pipeline_) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  gst_caps_replace(&audioCaps_, nullptr);
  gst_caps_replace(&videoCaps_, nullptr);
}

std::shared_ptr<WebRtcFeed> WebRtcFeed::start(std::shared_ptr<RelayUpstream> upstream, OnStopped onStopped,
                                              std::string& why) {
  std::vector<GstCaps*> caps = upstream->caps();
  std::shared_ptr<WebRtcFeed> feed(new WebRtcFeed(std::move(upstream), std::move(onStopped)));
  const bool built = !caps.empty() && feed->build(caps, why);
  for (GstCaps* c : caps) gst_caps_unref(c);
  if (caps.empty()) why = "Camera is not streaming";
  if (!built) return nullptr;
  // Weakly held: the feed goes when its last session does, on any thread.
  // Twice a second, so a stop is told well within the wait of an offer for
  // the first sound (which then answers with the reason).
  feed->soundCheck_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kSoundCheckMilliseconds,
      [](gpointer data) -> gboolean {
        if (auto alive = static_cast<std::weak_ptr<WebRtcFeed>*>(data)->lock()) alive->checkSound();
        return G_SOURCE_CONTINUE;
      },
      new std::weak_ptr<WebRtcFeed>(feed), [](gpointer data) { delete static_cast<std::weak_ptr<WebRtcFeed>*>(data); });
  return feed;
}

bool WebRtcFeed::build(const std::vector<GstCaps*>& caps, std::string& why) {
  const std::string& name = upstream_->path().name;
  pipeline_ = gst_pipeline_new(nullptr);
  // Read as messages are posted: a failure ends the browsers' sessions with
  // its reason instead of leaving them "Live" in silence, and nothing piles
  // up on a bus no loop reads.
  GstBus* bus = gst_element_get_bus(pipeline_);
  gst_bus_set_sync_handler(bus, busHandler, this, nullptr);
  gst_object_unref(bus);
  std::vector<GstElement*> sources;
  bool audio = false;
  // An element that is missing: what was made for the chain and the
  // sources' references go, the pipeline goes with the feed.
  const auto notInstalled = [&](std::initializer_list<GstElement*> made) {
    for (GstElement* element : made) {
      if (element) gst_object_unref(gst_object_ref_sink(element));
    }
    for (GstElement* source : sources) gst_object_unref(source);
    why = "Live listening is not installed on this computer";
    return false;
  };
  for (GstCaps* streamCaps : caps) {
    GstElement* source = gst_element_factory_make("appsrc", nullptr);
    g_object_set(source, "caps", streamCaps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
                 "block", FALSE, "max-bytes", kBacklogBytes, "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM, nullptr);
    gst_bin_add(GST_BIN(pipeline_), source);
    sources.push_back(GST_ELEMENT(gst_object_ref(source)));
    const std::string media = fieldOf(streamCaps, "media");
    const std::string encoding = fieldOf(streamCaps, "encoding-name");
    if (media == "audio" && !audio) {
      // Whatever the camera sends (AAC, G.711, ...): browsers take Opus only.
      GstElement* decode = make("decodebin");
      GstElement* convert = make("audioconvert");
      GstElement* resample = make("audioresample");
      GstElement* filter = make("capsfilter");
      GstElement* encode = make("opusenc");
      if (!decode || !convert || !resample || !filter || !encode) {
        return notInstalled({decode, convert, resample, filter, encode});
      }
      GstCaps* raw = gst_caps_from_string("audio/x-raw,rate=48000,channels=1");
      g_object_set(filter, "caps", raw, nullptr);
      gst_caps_unref(raw);
      g_object_set(encode, "bitrate", kOpusBitrate, "complexity", kOpusComplexity, nullptr);
      gst_util_set_object_arg(G_OBJECT(encode), "frame-size", kOpusFrameMs);
      GstElement* sink = newAppSink(this, false, [](GstAppSink* s, gpointer data) {
        auto* context = static_cast<SinkContext*>(data);
        if (GstSample* sample = gst_app_sink_pull_sample(s)) {
          context->feed->onSample(context->video, sample);
          gst_sample_unref(sample);
        }
        return GST_FLOW_OK;
      });
      gst_bin_add_many(GST_BIN(pipeline_), decode, convert, resample, filter, encode, sink, nullptr);
      gst_element_link(source, decode);
      audioChain_ = {source, decode, convert, resample, filter, encode, sink};
      encoder_ = encode;
      // Sound is watched where it enters the decoder: before that, packets
      // of a camera that just came back may be dropped for a while (their
      // sequence numbers start over), which is no failure.
      g_signal_connect(decode, "deep-element-added",
                       G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer self) {
                         const gchar* klass = gst_element_get_metadata(element, GST_ELEMENT_METADATA_KLASS);
                         if (!klass || !strstr(klass, "Decoder") || !strstr(klass, "Audio")) return;
                         if (GstPad* in = gst_element_get_static_pad(element, "sink")) {
                           gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, soundArrived, self, nullptr);
                           gst_object_unref(in);
                         }
                       }),
                       this);
      gst_element_link_many(convert, resample, filter, encode, sink, nullptr);
      g_signal_connect(decode, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer convert) {
                         GstPad* into = gst_element_get_static_pad(GST_ELEMENT(convert), "sink");
                         if (!gst_pad_is_linked(into)) gst_pad_link(pad, into);
                         gst_object_unref(into);
                       }),
                       convert);
      audio = true;
      continue;
    }
    if (media == "video" && encoding == "H264" && !hasH264_) {
      // Passed through as the camera encoded it: only the RTP packing changes.
      GstElement* depay = make("rtph264depay");
      GstElement* parse = make("h264parse");
      GstElement* filter = make("capsfilter");
      if (!depay || !parse || !filter) return notInstalled({depay, parse, filter});
      // Every keyframe carries its parameter sets, so a browser that joins
      // later can start at the next one.
      g_object_set(parse, "config-interval", -1, nullptr);
      GstCaps* units = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
      g_object_set(filter, "caps", units, nullptr);
      gst_caps_unref(units);
      GstElement* sink = newAppSink(this, true, [](GstAppSink* s, gpointer data) {
        auto* context = static_cast<SinkContext*>(data);
        if (GstSample* sample = gst_app_sink_pull_sample(s)) {
          context->feed->onSample(context->video, sample);
          gst_sample_unref(sample);
        }
        return GST_FLOW_OK;
      });
      gst_bin_add_many(GST_BIN(pipeline_), depay, parse, filter, sink, nullptr);
      gst_element_link_many(source, depay, parse, filter, sink, nullptr);
      hasH264_ = true;
      continue;
    }
    if (media == "video") {
      say("[path " + name + "] browsers get sound only: the camera sends " + (encoding.empty() ? "its" : encoding) +
          " video, which browsers do not all play");
    }
    GstElement* drop = gst_element_factory_make("fakesink", nullptr);
    g_object_set(drop, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline_), drop);
    gst_element_link(source, drop);
  }
  if (!audio) {
    for (GstElement* source : sources) gst_object_unref(source);
    why = "This camera sends no sound";
    return false;
  }
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  outlet_ = upstream_->attach(std::make_unique<RelayUpstream::Outlet>(std::move(sources)));
  say("[path " + name + "] encoding the sound for browsers");
  return true;
}

GstCaps* WebRtcFeed::audioCaps(int seconds) {
  std::unique_lock lock(mutex_);
  capsCame_.wait_for(lock, std::chrono::seconds(seconds), [this] { return audioCaps_ != nullptr || stopped_; });
  return audioCaps_ && !stopped_ ? gst_caps_ref(audioCaps_) : nullptr;
}

std::string WebRtcFeed::stopReason() const {
  std::lock_guard lock(mutex_);
  return stopReason_;
}

GstCaps* WebRtcFeed::videoCaps(int seconds) {
  std::unique_lock lock(mutex_);
  capsCame_.wait_for(lock, std::chrono::seconds(seconds), [this] { return videoCaps_ != nullptr; });
  return videoCaps_ ? gst_caps_ref(videoCaps_) : nullptr;
}

std::shared_ptr<void> WebRtcFeed::listen(std::unique_ptr<Listener> listener) {
  Listener* key = listener.get();
  {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
  }
  return std::shared_ptr<void>(key, [this](void* gone) { forget(static_cast<const Listener*>(gone)); });
}

void WebRtcFeed::forget(const Listener* listener) {
  std::unique_ptr<Listener> released;
  std::lock_guard lock(mutex_);
  const auto at = std::find_if(listeners_.begin(), listeners_.end(), [&](const auto& l) { return l.get() == listener; });
  if (at == listeners_.end()) return;
  released = std::move(*at);
  listeners_.erase(at);
}

void WebRtcFeed::onSample(bool video, GstSample* sample) {
  if (!video) unansweredSince_ = 0;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  std::lock_guard lock(mutex_);
  GstCaps*& known = video ? videoCaps_ : audioCaps_;
  if (!known) {
    if (GstCaps* caps = gst_sample_get_caps(sample)) {
      known = gst_caps_ref(caps);
      capsCame_.notify_all();
    }
  }
  if (!buffer) return;
  for (const auto& listener : listeners_) {
    GstElement* into = video ? listener->video_ : listener->audio_;
    if (!into) continue;
    if (video && !listener->keyframeSeen_ && GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) continue;
    if (video) listener->keyframeSeen_ = true;
    // The same memory, stamped again by the session's own clock.
    GstBuffer* copy = gst_buffer_copy(buffer);
    GST_BUFFER_PTS(copy) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
    gst_app_src_push_buffer(GST_APP_SRC(into), copy);
  }
}

GstPadProbeReturn WebRtcFeed::soundArrived(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* self = static_cast<WebRtcFeed*>(data);
  const gint64 now = g_get_monotonic_time();
  const gint64 previous = self->lastSoundIn_.exchange(now);
  if (now - previous >= kArrivingMicroseconds) {
    // After a pause in the camera's sound (a camera that went away and came
    // back), the wait starts again: the last packets before the pause may
    // have been left unanswered only for want of the next ones.
    self->unansweredSince_ = now;
  } else {
    gint64 none = 0;
    self->unansweredSince_.compare_exchange_strong(none, now);
  }
  return GST_PAD_PROBE_OK;
}

void WebRtcFeed::checkSound() {
  const gint64 since = unansweredSince_;
  const gint64 now = g_get_monotonic_time();
  // A camera that went quiet (muted, reconnecting) has not failed: only
  // sound that goes on arriving unanswered counts.
  if (since != 0 && now - since >= kSilentSeconds * G_USEC_PER_SEC && now - lastSoundIn_ < kArrivingMicroseconds) {
    stop(kNotDecoded, "the camera's sound reaches the decoder and no Opus comes out of it");
  }
}

bool WebRtcFeed::inAudioChain(GstObject* element) const {
  return std::any_of(audioChain_.begin(), audioChain_.end(), [&](GstElement* e) {
    return element == GST_OBJECT(e) || gst_object_has_as_ancestor(element, GST_OBJECT(e));
  });
}

GstBusSyncReply WebRtcFeed::busHandler(GstBus*, GstMessage* message, gpointer self) {
  static_cast<WebRtcFeed*>(self)->onBusMessage(message);
  return GST_BUS_DROP;
}

void WebRtcFeed::onBusMessage(GstMessage* message) {
  const bool error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
  if ((!error && GST_MESSAGE_TYPE(message) != GST_MESSAGE_WARNING) || stopped_) return;
  GError* problem = nullptr;
  if (error) {
    gst_message_parse_error(message, &problem, nullptr);
  } else {
    gst_message_parse_warning(message, &problem, nullptr);
  }
  // GStreamer's texts name elements and formats, never the camera's URL:
  // the feed only sees packets.
  const char* from = message->src ? GST_OBJECT_NAME(message->src) : nullptr;
  const std::string detail = std::string(from ? from : "pipeline") + ": " + (problem ? problem->message : "?");
  if (problem) g_error_free(problem);
  const std::string& name = upstream_->path().name;
  if (!error) {
    // Bad packets come in runs: the first tells what is wrong.
    if (warnings_++ == 0) say("[path " + name + "] the sound for browsers: " + detail);
    return;
  }
  if (!inAudioChain(message->src)) {
    // The picture's branch only: the sound goes on, which is what a parent
    // listens for.
    sayError("[path " + name + "] the picture for browsers stopped: " + detail);
    return;
  }
  const bool encoding = message->src == GST_OBJECT(encoder_);
  stop(encoding ? kNotEncoded : kNotDecoded, detail);
}

void WebRtcFeed::stop(const std::string& why, const std::string& detail) {
  if (stopped_.exchange(true)) return;
  {
    std::lock_guard lock(mutex_);
    stopReason_ = why;
    capsCame_.notify_all();
  }
  sayError("[path " + upstream_->path().name + "] the sound for browsers stopped: " + detail);
  if (onStopped_) onStopped_(why);
}

}  // namespace tolly::relay
