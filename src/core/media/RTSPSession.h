#pragma once

#include "core/media/RTSPError.h"
#include "core/model/CameraEndpoint.h"
#include "core/model/Redactor.h"
#include "core/model/TollyClock.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

namespace tolly {

// Time limits, in seconds, on every blocking step of a connection.
struct RTSPTimeouts {
  double open = 10;        // connect, RTSP handshake and SDP
  double streamInfo = 10;  // stream probing
  double read = 10;        // each packet read
  double socketIO = 5;     // each socket operation inside FFmpeg

  friend bool operator==(const RTSPTimeouts&, const RTSPTimeouts&) = default;
};

// One selected elementary stream; codecpar is owned by the format context.
struct RTSPStream {
  int index = -1;
  AVMediaType mediaType = AVMEDIA_TYPE_UNKNOWN;
  const AVCodecParameters* codecpar = nullptr;
  AVRational timeBase{0, 1};

  std::string codecName() const;
};

// The deadline and cancellation FFmpeg's interrupt callback polls, and the
// poll budget of one blocking call (ffmpegLimits::kPollsPerCall).
class InterruptWatchdog {
public:
  explicit InterruptWatchdog(const TollyClock& clock) : clock_(clock) {}

  // Sets the deadline and gives the call a fresh poll budget.
  void arm(double seconds);
  void disarm();
  void cancel();
  bool cancelled() const;
  // Counts one poll: true once cancelled, past the deadline or over budget.
  bool shouldAbort() const;
  // The call armed last used up its poll budget: the camera kept sending
  // without completing what it sent.
  bool overran() const;

private:
  const TollyClock& clock_;
  mutable std::mutex mutex_;  // Guards the fields below; held for a few instructions.
  double deadline_ = std::numeric_limits<double>::infinity();
  bool cancelled_ = false;
  mutable std::uint64_t polls_ = 0;
  mutable bool overran_ = false;
};

// One connection to one camera stream through FFmpeg: TCP-only RTSP, a time
// limit on every blocking call, and failures turned into sentences a parent
// can act on. open/read/close: the demux thread only. interrupt() and
// isInterrupted(): any thread.
class RTSPSession {
public:
  RTSPSession(const CameraEndpoint& endpoint, RTSPTimeouts timeouts, const TollyClock& clock);
  ~RTSPSession();  // close().
  RTSPSession(const RTSPSession&) = delete;
  RTSPSession& operator=(const RTSPSession&) = delete;

  // Connects and selects the best audio and video streams; throws RTSPError.
  void open();
  // 0 or FFmpeg's negative code; AVERROR_EOF when nothing is open and
  // AVERROR_EXIT when `timeouts.read` passed since the last packet.
  int read(AVPacket* packet);
  // One-way: any blocked call returns at its next poll; open() then throws stopped.
  void interrupt();
  bool isInterrupted() const;
  // The last open or read ended because the camera sent without end (see
  // InterruptWatchdog::overran).
  bool overran() const { return watchdog_.overran(); }
  void close();

  const std::optional<RTSPStream>& audio() const { return audio_; }
  const std::optional<RTSPStream>& video() const { return video_; }

  // The FFmpeg options an open of `url` uses (exposed for tests).
  static AVDictionary* openOptions(const std::string& url, const RTSPTimeouts& timeouts);
  // Maps a failed open's code; `message` is used for unmapped codes.
  static RTSPError mapOpenError(int code, const std::string& message);
  // Open format contexts in the process (a leak diagnostic).
  static int liveContexts();

private:
  std::string scrub(const std::string& text) const;

  const std::string url_;  // Carries the login: never logged or shown.
  const Redactor redactor_;
  const RTSPTimeouts timeouts_;
  const TollyClock& clock_;
  InterruptWatchdog watchdog_;
  double lastProgress_ = 0;  // Clock time of the open or the last packet read.
  AVFormatContext* ctx_ = nullptr;
  std::optional<RTSPStream> audio_;
  std::optional<RTSPStream> video_;
};

// FFmpeg's text for an error code.
std::string avErrorString(int code);

}  // namespace tolly
