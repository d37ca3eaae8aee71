/*
 * Implements a receive-only WebRTC peer on GStreamer's webrtcbin, limited to loopback. The
 * constructor adds receive-only transceivers and connects the signals. offer() sets the local
 * description and waits for ICE gathering, so the SDP it returns carries candidates; accept()
 * applies the relay's answer. When webrtcbin adds a source pad, onPad links a depayload or decode
 * chain to an appsink. The appsink's callbacks, on streaming threads, count video frames or
 * measure sound loudness under mutex_ and wake the bounded waits through changed_.
 */
#include "support/BrowserStandIn.h"

#include <gst/app/gstappsink.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <cmath>
#include <stdexcept>

namespace tolly::test {
namespace {

// Steady-clock nanoseconds, so a change to the wall clock cannot fake or hide a silence.
long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Emits the action signal with a fresh promise and blocks until webrtcbin answers. The reply
// belongs to the promise, so it is copied before the promise is released. The result is null when
// the promise ends other than with a non-empty reply; the caller frees it.
GstStructure* await(GstElement* webrtc, const char* action, gpointer argument) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc, action, argument, promise);
  GstStructure* reply = nullptr;
  if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED && gst_promise_get_reply(promise)) {
    reply = gst_structure_copy(gst_promise_get_reply(promise));
  }
  gst_promise_unref(promise);
  return reply;
}

// Each element is synced with its parent so that elements added to an already playing pipeline
// start too. A missing factory throws, leaving the elements made so far in the pipeline.
GstElement* chain(GstElement* pipeline, std::initializer_list<const char*> factories) {
  GstElement* first = nullptr;
  GstElement* previous = nullptr;
  for (const char* factory : factories) {
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (!element) throw std::runtime_error(std::string("no GStreamer element ") + factory);
    gst_bin_add(GST_BIN(pipeline), element);
    if (previous) gst_element_link(previous, element);
    gst_element_sync_state_with_parent(element);
    if (!first) first = element;
    previous = element;
  }
  return first;
}

}  // namespace

BrowserStandIn::BrowserStandIn(Options options) {
  gst_init(nullptr, nullptr);
  pipeline_ = gst_pipeline_new(nullptr);
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (!webrtc_) throw std::runtime_error("no webrtcbin (gstreamer1.0-plugins-bad, gstreamer1.0-nice)");
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  // Max-bundle carries every medium over one transport. latency sets the receiving jitter buffer.
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", options.latencyMs, nullptr);
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  gboolean added = FALSE;
  g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);  // Loopback only.
  gst_object_unref(ice);
  // Each transceiver receives only, with fixed payload types. The reference that the signal
  // returns is dropped at once.
  const auto receive = [&](const char* caps) {
    GstCaps* parsed = gst_caps_from_string(caps);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, parsed,
                          &transceiver);
    gst_caps_unref(parsed);
    if (transceiver) gst_object_unref(transceiver);
  };
  if (options.audio) receive("application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=109");
  if (options.video) {
    receive("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
            "packetization-mode=(string)1,profile-level-id=(string)42e01f");
  }
  // The unary plus turns each captureless lambda into a plain function pointer for G_CALLBACK,
  // with this as user data.
  g_signal_connect(webrtc_, "pad-added",
                   G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) { static_cast<BrowserStandIn*>(self)->onPad(pad); }),
                   this);
  g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer data) {
                     auto* self = static_cast<BrowserStandIn*>(data);
                     GstWebRTCICEGatheringState state{};
                     g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
                     std::lock_guard lock(self->mutex_);
                     // Only COMPLETE sets gathered_; offer() waits on this under the same mutex.
                     self->gathered_ = state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
                     self->changed_.notify_all();
                   }),
                   this);
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

BrowserStandIn::~BrowserStandIn() {
  // The pipeline goes to NULL before the unref, stopping the streaming threads whose callbacks use
  // this object.
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  gst_object_unref(pipeline_);
}

std::string BrowserStandIn::offer() {
  GstStructure* reply = await(webrtc_, "create-offer", nullptr);
  GstWebRTCSessionDescription* offer = nullptr;
  if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  if (reply) gst_structure_free(reply);
  if (!offer) return {};
  // The local description must be set before gathering starts.
  if (GstStructure* set = await(webrtc_, "set-local-description", offer)) gst_structure_free(set);
  gst_webrtc_session_description_free(offer);
  {
    std::unique_lock lock(mutex_);
    // Waits at most 5 s. If gathering has not finished, the description is returned as it stands.
    changed_.wait_for(lock, std::chrono::seconds(5), [this] { return gathered_; });
  }
  GstWebRTCSessionDescription* local = nullptr;
  // Read after gathering, since only then does the description carry the gathered candidates.
  g_object_get(webrtc_, "local-description", &local, nullptr);
  if (!local) return {};
  gchar* text = gst_sdp_message_as_text(local->sdp);
  std::string out = text;
  g_free(text);
  gst_webrtc_session_description_free(local);
  return out;
}

bool BrowserStandIn::accept(const std::string& answer) {
  GstSDPMessage* sdp = nullptr;
  // Text that will not parse is refused without reaching webrtcbin. The description made from sdp
  // takes ownership of it.
  if (gst_sdp_message_new_from_text(answer.c_str(), &sdp) != GST_SDP_OK) return false;
  GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
  GstStructure* reply = await(webrtc_, "set-remote-description", description);
  gst_webrtc_session_description_free(description);
  // Only a reply with an "error" field counts as refused; no reply at all counts as accepted.
  const bool refused = reply && gst_structure_has_field(reply, "error");
  if (reply) gst_structure_free(reply);
  return !refused;
}

void BrowserStandIn::onPad(GstPad* pad) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // Only a media of exactly "video" gets the H.264 chain; missing caps or any other media get the
  // Opus chain.
  const gchar* media = caps ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "media") : nullptr;
  const bool video = media && std::string(media) == "video";
  if (caps) gst_caps_unref(caps);
  GstElement* first = video ? chain(pipeline_, {"rtph264depay", "h264parse", "appsink"})
                            : chain(pipeline_, {"rtpopusdepay", "opusdec", "audioconvert", "appsink"});
  GstElement* sink = first;
  // Walks from the first element through each src pad's peer until an element has no src pad: the
  // appsink. Each reference taken on the way is dropped.
  while (GstPad* out = gst_element_get_static_pad(sink, "src")) {
    GstPad* peer = gst_pad_get_peer(out);
    gst_object_unref(out);
    sink = gst_pad_get_parent_element(peer);
    gst_object_unref(peer);
    gst_object_unref(sink);  // The pipeline holds it.
  }
  if (!video) {
    // Raw interleaved 32-bit floats, so onSound can read the mapped bytes as float samples over
    // all channels.
    GstCaps* samples = gst_caps_from_string("audio/x-raw,format=F32LE,layout=interleaved");
    gst_app_sink_set_caps(GST_APP_SINK(sink), samples);
    gst_caps_unref(samples);
  }
  // Samples are handed over as they arrive rather than on the clock, and the sink does not hold up
  // state changes.
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  GstAppSinkCallbacks callbacks{};
  // Each video sample counts as one frame. frames_ is atomic, but the mutex is taken before
  // notifying so that a waiter testing it under the lock cannot miss the wake-up.
  callbacks.new_sample = video ? +[](GstAppSink* s, gpointer data) {
    auto* self = static_cast<BrowserStandIn*>(data);
    if (GstSample* sample = gst_app_sink_pull_sample(s)) gst_sample_unref(sample);
    ++self->frames_;
    self->lastPacketNs_ = nowNs();
    std::lock_guard lock(self->mutex_);
    self->changed_.notify_all();
    return GST_FLOW_OK;
  }
                               : +[](GstAppSink* s, gpointer data) {
                                   auto* self = static_cast<BrowserStandIn*>(data);
                                   if (GstSample* sample = gst_app_sink_pull_sample(s)) {
                                     self->onSound(gst_sample_get_buffer(sample));
                                     gst_sample_unref(sample);
                                   }
                                   return GST_FLOW_OK;
                                 };
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
  GstPad* in = gst_element_get_static_pad(first, "sink");
  gst_pad_link(pad, in);
  gst_object_unref(in);
}

void BrowserStandIn::onSound(GstBuffer* buffer) {
  GstMapInfo map;
  if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  const auto* samples = reinterpret_cast<const float*>(map.data);
  const std::size_t count = map.size / sizeof(float);
  double sum = 0;
  // Sums in double, and the mean is over every sample across channels: samples 0.3 and -0.3 give
  // an RMS of 0.3. An empty buffer gives 0.
  for (std::size_t i = 0; i < count; ++i) sum += double{samples[i]} * samples[i];
  gst_buffer_unmap(buffer, &map);
  const double rms = count ? std::sqrt(sum / static_cast<double>(count)) : 0;
  lastPacketNs_ = nowNs();
  std::lock_guard lock(mutex_);
  loudest_ = std::max(loudest_, rms);
  constexpr double kOnset = 0.1;
  // An onset is recorded only on a change from below 0.1 to at least 0.1; loud_ carries across
  // buffers, so a long loud stretch records one onset.
  if (rms >= kOnset && !loud_) onsets_.push_back(std::chrono::steady_clock::now());
  loud_ = rms >= kOnset;
  changed_.notify_all();
}

std::optional<std::chrono::steady_clock::time_point> BrowserStandIn::nextOnset(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  // Onsets queue in arrival order, and each call takes the oldest, including any decoded before
  // the call.
  if (!changed_.wait_for(lock, bound, [&] { return !onsets_.empty(); })) return std::nullopt;
  const auto at = onsets_.front();
  onsets_.pop_front();
  return at;
}

bool BrowserStandIn::waitForSound(double level, std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  // Resetting here means only sound decoded after the call can satisfy the wait.
  loudest_ = 0;
  return changed_.wait_for(lock, bound, [&] { return loudest_ >= level; });
}

bool BrowserStandIn::waitForFrames(int frames, std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return frames_ >= frames; });
}

bool BrowserStandIn::waitForSilence(std::chrono::milliseconds quiet, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock lock(mutex_);
  for (;;) {
    // If no packet has ever arrived, lastPacketNs_ is 0 and this holds at once. Polling is needed
    // because silence itself never notifies.
    if (nowNs() - lastPacketNs_ >= std::chrono::nanoseconds(quiet).count()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    changed_.wait_for(lock, std::chrono::milliseconds(100));  // Re-reads the clock; packets wake it too.
  }
}

}  // namespace tolly::test
