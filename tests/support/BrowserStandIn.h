#pragma once

// A browser for the relay's WHEP tests: webrtcbin on 127.0.0.1 offering to
// receive Opus sound (and H.264 video), as a browser's page does, decoding
// the sound to measure its loudness and counting the picture's frames.
//
//   BrowserStandIn browser({.video = true});
//   reply = post(browser.offer());   browser.accept(reply.body);
//   EXPECT_TRUE(browser.waitForSound(0.05, 10s));
//
// Driven by one test thread; every wait is bounded.

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <mutex>
#include <string>

namespace tolly::test {

class BrowserStandIn {
public:
  struct Options {
    bool video = false;
    bool audio = true;  // false: an offer without sound
    // The receiving jitter buffer, as webrtcbin's "latency"; a browser's
    // adapts to a few tens of milliseconds on a quiet network.
    unsigned latencyMs = 200;
  };
  explicit BrowserStandIn(Options options);
  BrowserStandIn() : BrowserStandIn(Options{}) {}
  ~BrowserStandIn();
  BrowserStandIn(const BrowserStandIn&) = delete;
  BrowserStandIn& operator=(const BrowserStandIn&) = delete;

  // The offer with every host candidate; empty when webrtcbin made none.
  std::string offer();
  // Takes the relay's answer; false when webrtcbin refuses it.
  bool accept(const std::string& answer);

  // Decoded sound with an RMS level of at least `level` (full scale 1.0).
  bool waitForSound(double level, std::chrono::milliseconds bound);
  // `frames` H.264 access units received.
  bool waitForFrames(int frames, std::chrono::milliseconds bound);
  // The steady-clock time at which the next sound louder than 0.1 (after
  // quieter sound) was decoded, for latency; none within `bound`.
  std::optional<std::chrono::steady_clock::time_point> nextOnset(std::chrono::milliseconds bound);
  // No packet arrives for `quiet` within `bound`: the relay stopped sending.
  bool waitForSilence(std::chrono::milliseconds quiet, std::chrono::milliseconds bound);

private:
  void onPad(GstPad* pad);
  void onSound(GstBuffer* buffer);

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::atomic<int> frames_{0};
  std::atomic<long long> lastPacketNs_{0};

  mutable std::mutex mutex_;  // Guards the fields below.
  std::condition_variable changed_;
  double loudest_ = 0;  // RMS of the loudest 20 ms since the last wait began.
  bool gathered_ = false;
  bool loud_ = false;
  std::deque<std::chrono::steady_clock::time_point> onsets_;
};

}  // namespace tolly::test
