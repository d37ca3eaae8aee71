#pragma once

#include "core/audio/AudioHealthTracker.h"
#include "core/media/AudioDecoder.h"
#include "core/media/Backoff.h"
#include "core/media/ConnectionState.h"
#include "core/media/DecodeWorker.h"
#include "core/media/PacketStallDetector.h"
#include "core/media/RTSPSession.h"
#include "core/media/VideoDecoder.h"
#include "core/media/VideoFrame.h"
#include "core/model/Broadcast.h"
#include "core/model/CameraEndpoint.h"
#include "core/model/TollyClock.h"
#include "core/model/UUID.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace tolly {

// Keeps one camera's stream alive while wanted: connects, demultiplexes on a
// "tolly-demux" thread, decodes audio on "tolly-audio" into AudioChunks and,
// when it wants video, pictures on "tolly-video" into VideoFrames; notices a
// connected but broken stream, and reconnects with back-off and jitter. It
// never gives up on its own; only stop() ends it.
//
// start(), stop(), networkBecameAvailable() and the getters: any thread.
// onAudio runs on the audio thread and onVideo on the video thread, without
// any session lock held. Always held in a shared_ptr (its timer holds it
// weakly). Without video, video packets only feed the stall detector.
class CameraSession : public std::enable_shared_from_this<CameraSession> {
public:
  CameraSession(UUID id, CameraEndpoint endpoint, std::shared_ptr<TollyClock> clock,
                bool wantsVideo = false);
  ~CameraSession();  // stop().
  CameraSession(const CameraSession&) = delete;
  CameraSession& operator=(const CameraSession&) = delete;

  // Configuration: set before start().
  Backoff backoff;
  RTSPTimeouts timeouts;
  AudioHealthPolicy audioHealthPolicy;
  PacketStallDetector stallDetector;
  double liveByPacketsAfter = 3;
  int audioChunkSize = 800;
  // Real seconds stop() waits for the demux thread before saying it is stuck.
  double demuxExitWarning = 10;
  std::function<void(const AudioChunk&)> onAudio;
  // Read when the video decoder is first made (the first start()).
  VideoDecoderPolicy videoPolicy;
  std::function<void(const VideoFrame&)> onVideo;

  // Returns at once; progress is published on state(). A second call while
  // running does nothing.
  void start();
  // Returns when every thread has ended; prompt even while FFmpeg is blocked
  // on an unreachable camera. Does nothing when not running.
  void stop();
  // Ends a back-off wait now (or the next one, if none is in progress);
  // never the wait after a rejected login.
  void networkBecameAvailable();

  Subscription<ConnectionState> state() { return stateCast_.subscribe(); }
  Subscription<AudioHealth> audioHealth() { return audioCast_.subscribe(); }
  CameraSnapshot snapshot() const;
  int connectionCount() const;
  // The video decoder's counts as of the last packet it handled.
  VideoDecoder::Stats videoStats() const;
  bool wantsVideo() const { return wantsVideo_; }
  const UUID& id() const { return id_; }

private:
  struct ConnectionEnd {
    std::string reason;
    bool wentLive = false;
  };

  void connectLoop();
  ConnectionEnd runConnection(RTSPSession& session);
  // Waits under wakeMutex_ until `fired` (set under it), a stop, or a
  // network wake when `networkEndsIt`; a wake is consumed either way.
  void waitBackoff(const bool& fired, bool networkEndsIt);
  void handleAudio(const DecodeWork& work);
  void deliverAudio(AudioChunk chunk);
  void handleVideo(const DecodeWork& work);
  void deliverVideo(const VideoFrame& frame);
  void evaluateAudioHealth();
  void scheduleHealthTick();
  void publishState(const ConnectionState& state);
  std::string logPrefix() const;

  // Constant after construction.
  const UUID id_;
  const CameraEndpoint endpoint_;
  const std::shared_ptr<TollyClock> clock_;
  const Redactor redactor_;
  const bool wantsVideo_;

  Broadcast<ConnectionState> stateCast_{ConnectionState{}, 32};
  Broadcast<AudioHealth> audioCast_{AudioHealth{}, 32};

  std::mutex lifecycle_;  // Serialises start and stop.
  // Owned by start/stop (under lifecycle_).
  std::unique_ptr<AudioDecoder> audioDecoder_;  // Used by the audio thread while running.
  std::unique_ptr<DecodeWorker> audioWorker_;
  std::thread demux_;
  std::function<void(const AudioChunk&)> deliver_;  // onAudio captured at start.
  std::unique_ptr<VideoDecoder> videoDecoder_;  // Used by the video thread while running.
  std::unique_ptr<DecodeWorker> videoWorker_;   // Only with video.
  std::function<void(const VideoFrame&)> deliverVideo_;  // onVideo captured at start.

  std::mt19937 jitter_{std::random_device{}()};  // Demux thread only.

  std::mutex wakeMutex_;  // Back-off waits; may take shared_ under it, never the reverse.
  std::condition_variable wakeCond_;

  std::mutex verdictMutex_;  // Held while audio health is decided and published; takes shared_.

  mutable std::mutex shared_;  // Guards the fields below; never held across FFmpeg or callbacks.
  bool running_ = false;
  bool stopping_ = false;
  bool wake_ = false;
  std::shared_ptr<RTSPSession> current_;
  CameraSnapshot snapshot_;
  std::unique_ptr<AudioHealthTracker> tracker_;
  bool decodedSinceOpen_ = false;
  int connections_ = 0;
  VideoDecoder::Stats videoStats_;
  int runs_ = 0;  // start() calls; tells a stale health tick from the current one.
  std::shared_ptr<ScheduledCall> healthTick_;
  bool demuxDone_ = false;  // The demux thread's loop has ended.
  std::condition_variable demuxCond_;
};

}  // namespace tolly
