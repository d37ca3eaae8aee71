#pragma once

// A network camera for tests: tools/fake-camera/fake_camera.py run as a child
// process, serving RTSP on 127.0.0.1 with real-time pacing. The test makes it
// fail the way cameras do: go away (stop), come back (start), keep video
// flowing while its audio dies (muteAudio), or keep sending audio packets no
// decoder can read (garbleAudio).
//
//   if (auto why = FakeCamera::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
//   FakeCamera camera({.codec = FakeCamera::Codec::pcmu, .video = true});
//   open(camera.url());  ...  camera.stop();  ...  camera.start();
//
// Driven by one test thread. Every call that waits is bounded and throws
// std::runtime_error (with the tool's stderr) when the camera does not answer.
// The destructor ends the process by its pid.

#include "support/ChildProcess.h"
#include "support/TempFolder.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolly::test {

class FakeCamera {
public:
  enum class Codec {
    aac,   // AAC, 48 kHz stereo
    pcmu,  // G.711 u-law, 8 kHz mono
  };

  struct Options {
    Codec codec = Codec::aac;
    bool video = false;     // adds an H.264 test pattern
    bool audio = true;      // false (with video): a camera without a microphone
    int videoKbps = 128;    // its bit rate
    std::string audioFile = {};  // any decodable file; empty: a live tone
    bool loop = true;       // restart the file at its end; false ends the stream
    bool announcePlay = false;  // the file's starts can be read with nextPlayStart()
    std::string user = {};  // non-empty: basic login required
    std::string password = {};
    std::string path = "/cam";
    std::uint16_t port = 0;  // 0: a free port
    // rtsps:// (RTSP over TLS) with a self-signed certificate made for this
    // camera, as cameras carry certificates of their own making.
    bool tls = false;
    // Instead of RTSP, a port that accepts connections and never answers;
    // only url() and port() apply.
    bool hang = false;
  };

  // Why the camera cannot run on this machine (no /usr/bin/python3 with the
  // GStreamer RTSP server bindings), or empty when it can.
  static std::string unavailableReason();

  // Starts the camera and waits until it accepts connections.
  explicit FakeCamera(Options options);
  FakeCamera();  // AAC test tone, no video, no login.
  ~FakeCamera();
  FakeCamera(const FakeCamera&) = delete;
  FakeCamera& operator=(const FakeCamera&) = delete;

  // rtsp://127.0.0.1:<port><path> (rtsps:// with tls), without login.
  const std::string& url() const { return url_; }
  // The same URL with a login in it (percent-encoded).
  std::string urlWithCredentials(std::string_view user, std::string_view password) const;
  std::uint16_t port() const { return port_; }

  // With announcePlay: the CLOCK_MONOTONIC time (seconds) at which the file
  // next started playing from its beginning for a client, or nullopt when
  // none did within `timeout`. Starts announced during a command are lost.
  std::optional<double> nextPlayStart(std::chrono::milliseconds timeout);

  // Each returns once the camera has done it.
  void stop();         // drops every client; the port refuses connections
  void start();        // serves again on the same port
  void muteAudio();    // audio packets stop, video keeps flowing
  void unmuteAudio();
  // Audio packets go on, their payload turned to bytes no AAC decoder reads
  // (G.711 has no invalid bytes: it turns to noise).
  void garbleAudio();
  void ungarbleAudio();
  // The whole camera stops (SIGSTOP): connections stay open and nothing
  // arrives on them, not even RTCP. thaw() lets it go on.
  void freeze();
  void thaw();

private:
  void command(std::string_view line);

  std::unique_ptr<TempFolder> certificate_;  // With tls: the certificate and its key.
  std::unique_ptr<ChildProcess> process_;
  std::string url_;
  std::uint16_t port_ = 0;
  bool frozen_ = false;
};

}  // namespace tolly::test
