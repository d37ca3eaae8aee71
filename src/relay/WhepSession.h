#pragma once

#include "relay/WebRtcFeed.h"
#include "relay/WhepOffer.h"

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace tolly::relay {

// One browser's live session: the path's Opus sound (and H.264 picture)
// packed in RTP with the payload types the browser's offer gave them, sent
// by webrtcbin. ICE gathers host candidates only (no STUN or TURN server is
// ever asked) on the relay's own address, from its UDP port range.
//
// open() blocks its caller (an API worker thread) for the negotiation, a
// few seconds at most. onEnded runs once, on a webrtcbin thread, when the
// browser went away (ICE failed or closed); the owner then destroys the
// session, from another thread.
class WhepSession {
public:
  struct Network {
    std::string address;  // Empty: every interface.
    std::uint16_t firstPort = 0;
    std::uint16_t lastPort = 0;
  };
  using OnEnded = std::function<void()>;

  struct Opened {
    std::unique_ptr<WhepSession> session;
    std::string answer;  // The answer SDP, with the relay's candidates.
  };
  static std::variant<Opened, WhepOffer::Refusal> open(std::shared_ptr<WebRtcFeed> feed, const WhepOffer& offer,
                                                       std::string_view offerText, bool video, const Network& network,
                                                       OnEnded onEnded);
  ~WhepSession();
  WhepSession(const WhepSession&) = delete;
  WhepSession& operator=(const WhepSession&) = delete;

  // The browser's ICE connection came up at least once.
  bool connected() const { return connected_; }
  bool sendsVideo() const { return video_ != nullptr; }

private:
  WhepSession(std::shared_ptr<WebRtcFeed> feed, OnEnded onEnded);
  std::optional<WhepOffer::Refusal> negotiate(const WhepOffer& offer, std::string_view offerText, bool video,
                                              const Network& network, std::string& answer);
  GstElement* addBranch(GstCaps* caps, const char* payloader, int payloadType);
  static void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer self);
  static void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer self);

  const std::shared_ptr<WebRtcFeed> feed_;
  const OnEnded onEnded_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;  // Owned by the pipeline.
  GstElement* audio_ = nullptr;   // The appsrcs, owned by the pipeline.
  GstElement* video_ = nullptr;
  std::shared_ptr<void> listening_;  // The feed's packets reach the appsrcs while held.
  std::atomic<bool> connected_{false};
  std::atomic<bool> ended_{false};

  std::mutex mutex_;  // Guards gathered_.
  std::condition_variable gatheringDone_;
  bool gathered_ = false;
};

}  // namespace tolly::relay
