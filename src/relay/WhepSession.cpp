/*
 * Sets up one browser's session as a GStreamer pipeline. Each branch is an appsrc feeding an RTP
 * payloader, linked into a webrtcbin sink pad. open() builds the session and negotiate() runs the
 * whole exchange synchronously. That exchange waits for the feed's caps, starts the pipeline, and
 * sets the remote offer. It then creates and sets the local answer and waits for ICE gathering so
 * the answer holds every candidate. Only then are the appsrcs handed to the feed. Two webrtcbin
 * notify callbacks share state with the negotiating thread: the gathering flag (under mutex_) and
 * the atomic connected and ended flags.
 */
#include "relay/WhepSession.h"

#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API  // webrtc headers: their API is stable since 1.16 but still flagged.
#include <gst/webrtc/webrtc.h>

#include <chrono>

namespace tolly::relay {
namespace {

// How long the first packets and the local candidates may take. The sound's
// wait outlasts the feed's own check, so an offer to a feed that cannot
// decode the camera's sound is answered with that reason.
constexpr int kFirstSoundSeconds = WebRtcFeed::kSilentSeconds + 2;
// Past this wait for the picture, the session still opens, with sound alone.
constexpr int kFirstPictureSeconds = 3;
constexpr int kGatheringSeconds = 5;
// A browser behind by more than this loses the oldest packets.
constexpr guint64 kBacklogBytes = 256 * 1024;

// Runs a webrtcbin action that answers through a promise, and waits for it.
// The reply (owned by the promise, which the caller unrefs) or null.
GstPromise* run(GstElement* webrtc, const char* action, gpointer argument) {
  // Emits the action with a fresh promise; webrtcbin replies from its own thread while this thread
  // blocks in gst_promise_wait.
  GstPromise* promise = gst_promise_new();
  if (argument) {
    g_signal_emit_by_name(webrtc, action, argument, promise);
  } else {
    // create-answer takes a null options structure.
    g_signal_emit_by_name(webrtc, action, nullptr, promise);
  }
  gst_promise_wait(promise);
  return promise;
}

bool failed(GstPromise* promise) {
  // Waiting again on an answered promise returns at once. An interrupted or expired promise counts
  // as failure.
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return true;
  const GstStructure* reply = gst_promise_get_reply(promise);
  // A successful set-description may reply with no structure at all, so only an "error" field
  // marks failure.
  return reply && gst_structure_has_field(reply, "error");
}

}  // namespace

WhepSession::WhepSession(std::shared_ptr<WebRtcFeed> feed, OnEnded onEnded)
    : feed_(std::move(feed)), onEnded_(std::move(onEnded)) {}

WhepSession::~WhepSession() {
  listening_.reset();
  if (pipeline_) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
}

std::variant<WhepSession::Opened, WhepOffer::Refusal> WhepSession::open(std::shared_ptr<WebRtcFeed> feed,
                                                                         const WhepOffer& offer,
                                                                         std::string_view offerText, bool video,
                                                                         const Network& network, OnEnded onEnded) {
  // The constructor is private, so plain new is used. A refused session is destroyed right here,
  // taking any half-built pipeline with it.
  std::unique_ptr<WhepSession> session(new WhepSession(std::move(feed), std::move(onEnded)));
  std::string answer;
  if (auto refusal = session->negotiate(offer, offerText, video, network, answer)) return *refusal;
  return Opened{std::move(session), std::move(answer)};
}

GstElement* WhepSession::addBranch(GstCaps* caps, const char* payloader, int payloadType) {
  GstElement* source = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = gst_element_factory_make(payloader, nullptr);
  if (!source || !pay) return nullptr;
  // A non-blocking, leaky appsrc: when more than kBacklogBytes queue up for a slow browser, the
  // oldest buffers are dropped, so the feed's push never stalls. do-timestamp stamps buffers on
  // arrival.
  g_object_set(source, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "block",
               FALSE, "max-bytes", kBacklogBytes, "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM, nullptr);
  g_object_set(pay, "pt", static_cast<guint>(payloadType), nullptr);
  // Of the two payloaders used here, only the H.264 one has config-interval. A value of -1 resends
  // parameter sets with every keyframe, so a browser can start decoding at the next keyframe.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(pay), "config-interval")) {
    g_object_set(pay, "config-interval", -1, "aggregate-mode", 1 /* zero-latency */, nullptr);
  }
  gst_bin_add_many(GST_BIN(pipeline_), source, pay, nullptr);
  gst_element_link(source, pay);
  GstPad* out = gst_element_get_static_pad(pay, "src");
  // Requesting a sink pad gives webrtcbin a transceiver for this stream.
  GstPad* in = gst_element_request_pad_simple(webrtc_, "sink_%u");
  const bool linked = in && gst_pad_link(out, in) == GST_PAD_LINK_OK;
  if (linked) {
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(in, "transceiver", &transceiver, nullptr);
    if (transceiver) {
      // Marks the transceiver send-only, so the answer never asks the browser for media.
      g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
      gst_object_unref(transceiver);
    }
  }
  gst_object_unref(out);
  if (in) gst_object_unref(in);
  // Null on any failure; the caller treats a null audio branch as fatal and a null video branch as
  // sound only.
  return linked ? source : nullptr;
}

std::optional<WhepOffer::Refusal> WhepSession::negotiate(const WhepOffer& offer, std::string_view offerText,
                                                         bool video, const Network& network, std::string& answer) {
  GstCaps* audioCaps = feed_->audioCaps(kFirstSoundSeconds);
  if (!audioCaps) {
    // A feed that stopped while this session waited gives its own reason.
    return WhepOffer::Refusal{503, feed_->stopped() ? feed_->stopReason() : "The camera's sound did not start"};
  }
  // A picture is sent only if the caller wants video, the offer has a usable H.264 payload type
  // and the feed carries H.264. Caps that don't arrive in time also leave video out.
  GstCaps* videoCaps = video && offer.h264PayloadType && feed_->hasH264() ? feed_->videoCaps(kFirstPictureSeconds)
                                                                          : nullptr;
  pipeline_ = gst_pipeline_new(nullptr);
  GstBus* bus = gst_element_get_bus(pipeline_);
  gst_bus_set_flushing(bus, TRUE);  // Nobody reads it: its messages must not pile up.
  gst_object_unref(bus);
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (!webrtc_) {
    gst_caps_unref(audioCaps);
    if (videoCaps) gst_caps_unref(videoCaps);
    return WhepOffer::Refusal{503, "Live listening is not installed on this computer"};
  }
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  // Host candidates come only from the configured UDP range, and TCP candidates are turned off
  // where the agent supports them.
  if (ice) {
    g_object_set(ice, "min-rtp-port", static_cast<guint>(network.firstPort), "max-rtp-port",
                 static_cast<guint>(network.lastPort), nullptr);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
    if (!network.address.empty()) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", network.address.c_str(), &added);
    }
    gst_object_unref(ice);
  }
  audio_ = addBranch(audioCaps, "rtpopuspay", offer.opusPayloadType);
  gst_caps_unref(audioCaps);
  if (videoCaps) {
    video_ = addBranch(videoCaps, "rtph264pay", *offer.h264PayloadType);
    gst_caps_unref(videoCaps);
  }
  // Only a missing sound branch refuses the offer.
  if (!audio_) return WhepOffer::Refusal{503, "Live listening is not installed on this computer"};
  // Connected before PLAYING so no state change is missed.
  g_signal_connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(onConnectionState), this);
  g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(onGatheringState), this);
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return WhepOffer::Refusal{503, "Could not start the live session"};
  }

  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  // Already parsed once by WhepOffer::parse. The session description takes ownership of this
  // message and frees it along with `remote`.
  gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(offerText.data()),
                               static_cast<guint>(offerText.size()), sdp);
  GstWebRTCSessionDescription* remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  GstPromise* promise = run(webrtc_, "set-remote-description", remote);
  gst_webrtc_session_description_free(remote);
  const bool remoteRefused = failed(promise);
  gst_promise_unref(promise);
  if (remoteRefused) return WhepOffer::Refusal{400, "The offer cannot be answered"};

  promise = run(webrtc_, "create-answer", nullptr);
  GstWebRTCSessionDescription* local = nullptr;
  if (!failed(promise)) {
    gst_structure_get(gst_promise_get_reply(promise), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &local, nullptr);
  }
  gst_promise_unref(promise);
  if (!local) return WhepOffer::Refusal{400, "The offer cannot be answered"};
  promise = run(webrtc_, "set-local-description", local);
  gst_webrtc_session_description_free(local);
  const bool localRefused = failed(promise);
  gst_promise_unref(promise);
  if (localRefused) return WhepOffer::Refusal{400, "The offer cannot be answered"};

  {
    // The answer carries every candidate: WHEP without trickling.
    std::unique_lock lock(mutex_);
    // Waits up to kGatheringSeconds for onGatheringState. On timeout the answer carries whatever
    // candidates were found by then.
    gatheringDone_.wait_for(lock, std::chrono::seconds(kGatheringSeconds), [this] { return gathered_; });
  }
  GstWebRTCSessionDescription* described = nullptr;
  g_object_get(webrtc_, "local-description", &described, nullptr);
  if (!described) return WhepOffer::Refusal{503, "Could not start the live session"};
  gchar* text = gst_sdp_message_as_text(described->sdp);
  answer = text;
  g_free(text);
  gst_webrtc_session_description_free(described);
  // An answer with no candidate at all cannot be reached by the browser.
  if (answer.find("a=candidate") == std::string::npos) {
    return WhepOffer::Refusal{503, "The relay has no network address for browsers"};
  }
  // Done last, so packets flow only into a fully negotiated session. The destructor drops this
  // first, so the feed stops pushing before the pipeline goes to NULL.
  listening_ = feed_->listen(std::make_unique<WebRtcFeed::Listener>(audio_, video_));
  return std::nullopt;
}

void WhepSession::onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto* self = static_cast<WhepSession*>(data);
  GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "ice-connection-state", &state, nullptr);
  // connected_ stays true once set, even after ICE later fails.
  if (state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED || state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED) {
    self->connected_ = true;
  }
  if ((state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED || state == GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED) &&
      !self->ended_.exchange(true) && self->onEnded_) {
    self->onEnded_();
  }
}

void WhepSession::onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto* self = static_cast<WhepSession*>(data);
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  // Set under mutex_ so the waiting predicate in negotiate sees it; notify_all wakes that wait.
  std::lock_guard lock(self->mutex_);
  self->gathered_ = true;
  self->gatheringDone_.notify_all();
}

}  // namespace tolly::relay
