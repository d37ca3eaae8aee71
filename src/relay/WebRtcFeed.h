#pragma once

#include "relay/RelayUpstream.h"

#include <gst/gst.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolly::relay {

// One camera path as browsers take it, shared by every browser session of
// the path: the camera's sound decoded and encoded to Opus once, and its
// H.264 video taken out of RTP without decoding (H.265 and MJPEG are left
// out: browsers do not all take them). Fed from the path's one camera
// connection (RelayUpstream), beside its RTSP readers.
//
// start() runs on any thread; the feed's pipeline runs its own streaming
// threads, which hand every Opus packet and H.264 access unit to the
// listening sessions' appsrcs.
class WebRtcFeed {
public:
  // A session's inputs: its appsrcs for sound and, when it wants it, video.
  // Holds references.
  class Listener {
  public:
    Listener(GstElement* audio, GstElement* video);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

  private:
    friend class WebRtcFeed;
    GstElement* audio_;
    GstElement* video_;   // May be null.
    bool keyframeSeen_ = false;  // Video starts at a keyframe.
  };

  // The feed of `upstream`, which must be ready; null when the camera sends
  // no sound (the reason in `why`).
  static std::shared_ptr<WebRtcFeed> start(std::shared_ptr<RelayUpstream> upstream, std::string& why);
  ~WebRtcFeed();
  WebRtcFeed(const WebRtcFeed&) = delete;
  WebRtcFeed& operator=(const WebRtcFeed&) = delete;

  const std::shared_ptr<RelayUpstream>& upstream() const { return upstream_; }
  bool hasH264() const { return hasH264_; }

  // The caps of the Opus packets, waiting up to `seconds` for the first one;
  // null when none came (the caller unrefs).
  GstCaps* audioCaps(int seconds);
  // The caps of the H.264 access units, when one came already.
  GstCaps* videoCaps(int seconds);

  // `listener` receives from now on until the handle is destroyed (any thread).
  std::shared_ptr<void> listen(std::unique_ptr<Listener> listener);

private:
  explicit WebRtcFeed(std::shared_ptr<RelayUpstream> upstream);
  bool build(const std::vector<GstCaps*>& caps, std::string& why);
  void onSample(bool video, GstSample* sample);  // Streaming thread.
  void forget(const Listener* listener);

  const std::shared_ptr<RelayUpstream> upstream_;
  GstElement* pipeline_ = nullptr;
  std::shared_ptr<void> outlet_;  // The camera's packets reach the pipeline while held.
  bool hasH264_ = false;

  std::mutex mutex_;  // Guards the fields below.
  std::condition_variable capsCame_;
  GstCaps* audioCaps_ = nullptr;
  GstCaps* videoCaps_ = nullptr;
  std::vector<std::unique_ptr<Listener>> listeners_;
};

}  // namespace tolly::relay
