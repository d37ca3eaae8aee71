#pragma once

#include "relay/RelayUpstream.h"

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <functional>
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
// A feed whose sound stops for good (its pipeline fails, or the camera's
// sound keeps coming and no Opus leaves: a decoder that cannot read it, an
// encoder that fails) says so once, through onStopped, with the reason for
// the browsers ("Sound stopped: ..."); it is then done: the next offer
// makes a new feed from the camera's stream as it is by then.
//
// start() runs on any thread; the feed's pipeline runs its own streaming
// threads, which hand every Opus packet and H.264 access unit to the
// listening sessions' appsrcs. onStopped runs on a streaming thread or the
// main context, and must not block or destroy the feed.
class WebRtcFeed {
public:
  using OnStopped = std::function<void(const std::string& why)>;

  // Camera sound that keeps reaching the decoder this long with no Opus
  // leaving means the feed cannot turn it into sound: audio decoders drop
  // what they cannot read without a word on the bus. A camera that comes
  // back after a drop may go up to about 2 s before its first Opus on a
  // busy machine: well below this.
  static constexpr int kSilentSeconds = 5;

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
  static std::shared_ptr<WebRtcFeed> start(std::shared_ptr<RelayUpstream> upstream, OnStopped onStopped,
                                           std::string& why);
  ~WebRtcFeed();
  WebRtcFeed(const WebRtcFeed&) = delete;
  WebRtcFeed& operator=(const WebRtcFeed&) = delete;

  const std::shared_ptr<RelayUpstream>& upstream() const { return upstream_; }
  bool hasH264() const { return hasH264_; }

  // Any thread: the sound stopped for good; why, for the browsers.
  bool stopped() const { return stopped_; }
  std::string stopReason() const;

  // The caps of the Opus packets, waiting up to `seconds` for the first one;
  // null when none came or the sound stopped (the caller unrefs).
  GstCaps* audioCaps(int seconds);
  // The caps of the H.264 access units, when one came already.
  GstCaps* videoCaps(int seconds);

  // `listener` receives from now on until the handle is destroyed (any thread).
  std::shared_ptr<void> listen(std::unique_ptr<Listener> listener);

private:
  WebRtcFeed(std::shared_ptr<RelayUpstream> upstream, OnStopped onStopped);
  bool build(const std::vector<GstCaps*>& caps, std::string& why);
  void onSample(bool video, GstSample* sample);  // Streaming thread.
  void forget(const Listener* listener);
  void onBusMessage(GstMessage* message);  // The posting thread.
  bool inAudioChain(GstObject* element) const;
  void checkSound();  // Main context, twice a second.
  void stop(const std::string& why, const std::string& detail);  // Any thread.

  static GstBusSyncReply busHandler(GstBus*, GstMessage* message, gpointer self);
  static GstPadProbeReturn soundArrived(GstPad*, GstPadProbeInfo*, gpointer self);

  const std::shared_ptr<RelayUpstream> upstream_;
  const OnStopped onStopped_;
  GstElement* pipeline_ = nullptr;
  std::vector<GstElement*> audioChain_;  // Owned by the pipeline; constant once built.
  GstElement* encoder_ = nullptr;        // Owned by the pipeline.
  guint soundCheck_ = 0;                 // The main context's timer running checkSound.
  std::shared_ptr<void> outlet_;  // The camera's packets reach the pipeline while held.
  bool hasH264_ = false;
  std::atomic<bool> stopped_{false};
  std::atomic<int> warnings_{0};
  // Monotonic µs: the newest camera sound to reach the decoder, and the
  // first one since the newest Opus packet (0: none since).
  std::atomic<gint64> lastSoundIn_{0};
  std::atomic<gint64> unansweredSince_{0};

  mutable std::mutex mutex_;  // Guards the fields below.
  std::string stopReason_;
  std::condition_variable capsCame_;
  GstCaps* audioCaps_ = nullptr;
  GstCaps* videoCaps_ = nullptr;
  std::vector<std::unique_ptr<Listener>> listeners_;
};

}  // namespace tolly::relay
