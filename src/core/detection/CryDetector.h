#pragma once

#include "core/detection/ChunkBacklog.h"
#include "core/detection/ClassifierWatchdog.h"
#include "core/detection/CryDetectionParams.h"
#include "core/detection/CryEpisodeTracker.h"
#include "core/detection/CryState.h"
#include "core/detection/DetectorHealth.h"
#include "core/detection/SoundClassifierFactory.h"
#include "core/model/AudioChunk.h"
#include "core/model/Broadcast.h"
#include "core/model/TollyClock.h"

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolly {

// How a CryDetector is tuned.
struct CryDetectorOptions {
  Sensitivity sensitivity = Sensitivity::normal;
  // Absent: CryDetectionParams::forSensitivity(sensitivity).
  std::optional<CryDetectionParams> params;
  // Seconds between watchdog ticks; absent: no timer, the owner calls tick().
  std::optional<double> tickInterval = 1.0;
};

// Listens to one camera's decoded audio and says whether a baby is crying
// (or, when voice is enabled, a child is talking). Chunks are queued without
// blocking the feeding thread, analysed on a serial analysis queue (levels
// into the episode tracker, samples into a classifier built by the factory),
// and each classifier window is mapped back onto the audio's time axis and
// turned into episodes. A watchdog tick, once a second on a serial watchdog
// queue, rebuilds a classifier that has gone silent or keeps failing, reports
// the detector stalled when that does not help, and ends an episode whose
// audio stopped arriving.
//
// Two time axes: clock time (TollyClock::now) for the watchdog, error pacing,
// build throttling and feed liveness; audio time (AudioChunk::hostTime, the
// completion time of a chunk's last sample) for episodes, lastCryAt and
// startedAt. A chunk of n samples covers [hostTime - n/16000, hostTime].
//
// Threads:
//  - feed(): the camera's audio thread. Two short lock sections and at most
//    one post; never analyses or (unless a chunk is dropped) logs.
//  - The analysis queue (a strand on the given executor): chunk processing,
//    classifier builds, analyze() and every classifier's destruction. Heavy: give it an executor whose threads
//    may be kept busy by inference.
//  - The watchdog queue (another strand on the same executor): tick() from the
//    timer, scheduled through the clock.
//  - The classifier's own thread, or the analysis queue when it answers from
//    inside analyze(): window and error handling. A chunk whose windows the
//    classifier finishes later (analyzeThen) holds back the chunks behind it
//    until they are handled, so episodes see windows and audio in order.
//  - Any thread: reset(), the voice and background switches, the accessors and
//    the subscriptions.
// Every log line goes to the log sink, outside all locks. stateMutex_ and the
// backlog's lock are never held together; cry and health values are published
// under stateMutex_ (broadcasts never run listeners inline), so what the
// streams say always follows the order of the state changes.
//
// Always held in a shared_ptr: the queues, the timer and the classifier's
// callbacks hold it weakly, so releasing the owner's reference ends it even
// while work is queued.
class CryDetector : public std::enable_shared_from_this<CryDetector> {
public:
  // Receives every log line. The owner binds the camera, e.g. into the flight
  // recorder. Called from any of the threads above, never under a lock.
  using LogSink = std::function<void(std::string line)>;

  using Options = CryDetectorOptions;

  static constexpr int maxPendingChunks = 30;
  static constexpr double errorRebuildInterval = 5;
  static constexpr double errorLogInterval = 30;
  static constexpr double buildRetryInterval = 10;
  static constexpr double feedStoppedGrace = 2;
  static constexpr double sampleRate = AudioChunk::sampleRate;

  static std::shared_ptr<CryDetector> create(SoundClassifierFactory factory,
                                             std::shared_ptr<TollyClock> clock,
                                             asio::any_io_executor executor, LogSink log,
                                             Options options = {});
  ~CryDetector();  // Cancels the timer; queued work finds the detector gone.
  CryDetector(const CryDetector&) = delete;
  CryDetector& operator=(const CryDetector&) = delete;

  // Audio thread. Chunks without samples are ignored.
  void feed(AudioChunk chunk);
  // Forgets every episode and watchdog state and rebuilds the classifier: for
  // a stream that restarted.
  void reset();
  // The watchdog step; normally only the timer calls it.
  void tick();

  bool voiceEnabled() const;
  void setVoiceEnabled(bool enabled);
  bool isBackgrounded() const;
  // In the background an existing classifier keeps running, but builds wait
  // for the foreground.
  void setBackgrounded(bool backgrounded);

  // Each subscription starts with the current value, then every change; it
  // keeps at most the newest 64 undelivered values.
  Subscription<CryState> cry() { return cryCast_.subscribe(); }
  Subscription<DetectorHealth> health() { return healthCast_.subscribe(); }
  CryState currentCry() const { return cryCast_.latest(); }
  DetectorHealth currentHealth() const { return healthCast_.latest(); }

  bool isCrying() const;
  int episodeCount() const;
  std::optional<double> lastClassificationAt() const;  // Clock time.
  std::int64_t resultsDelivered() const;
  std::int64_t classifierErrorCount() const;
  std::int64_t droppedChunkCount() const { return backlog_.dropped(); }

private:
  struct FrameMark {
    std::int64_t frame;  // Classifier frame of a chunk's first sample...
    double hostTime;     // ...and that sample's audio time.
  };

  CryDetector(SoundClassifierFactory factory, std::shared_ptr<TollyClock> clock,
              asio::any_io_executor executor, LogSink log, const Options& options);

  void scheduleTick(double interval);
  void startWorker();
  // Analysis queue: processes waiting chunks until none is left, or until a
  // chunk's windows are being classified elsewhere; that classification's
  // end resumes it (see finishChunk).
  void drain();
  // Analysis queue. Returns false when the classifier finishes the chunk's
  // windows later: the rest of the chunk's processing then waits for it.
  bool process(const AudioChunk& chunk);
  void finishChunk(double end);                    // Analysis queue.
  void ensureClassifier();                         // Analysis queue.
  void buildClassifier(int generation, double now);  // Analysis queue.
  void handleWindow(std::uint64_t build, const ClassificationWindow& window);
  void handleError(std::uint64_t build, const std::string& text);

  CryState cryStateLocked(CryState::Change change) const;
  // Publishes the watchdog's health; the log line when it changed, else "".
  std::string publishHealthLocked();
  void log(const std::string& line) const;

  // Constant after construction.
  const SoundClassifierFactory factory_;
  const std::shared_ptr<TollyClock> clock_;
  const LogSink log_;
  asio::strand<asio::any_io_executor> analysisQueue_;
  asio::strand<asio::any_io_executor> watchdogQueue_;

  ChunkBacklog backlog_{maxPendingChunks};

  Broadcast<CryState> cryCast_{CryState{}, 64};
  Broadcast<DetectorHealth> healthCast_{DetectorHealth::starting(), 64};

  mutable std::mutex stateMutex_;  // Guards the fields below.
  CryEpisodeTracker tracker_;
  ClassifierWatchdog watchdog_;
  bool rebuildRequested_ = false;
  std::optional<double> lastBuildAttemptAt_;
  std::optional<double> lastFeedWallAt_;
  std::optional<double> lastAudioEnd_;
  std::int64_t resultCount_ = 0;
  std::optional<double> lastResultAt_;
  int generation_ = 0;  // Bumped by reset().
  bool backgrounded_ = false;
  std::int64_t errorCount_ = 0;
  int errorsSinceResult_ = 0;
  int errorsSinceLog_ = 0;
  std::optional<double> lastErrorLogAt_;
  std::optional<double> lastErrorRebuildAt_;
  bool deferredBuildLogged_ = false;
  // The build whose windows and errors count; 0 for none. A replaced
  // classifier, or one from before a reset, may still answer late: its frames
  // belong to another count, so its windows would land at wrong times.
  std::uint64_t activeBuild_ = 0;
  std::vector<FrameMark> frameMap_;  // Chunk starts of the active build, oldest first.
  std::shared_ptr<ScheduledCall> tickCall_;

  // Analysis queue only.
  std::unique_ptr<SoundClassifier> classifier_;
  std::int64_t analyzerFrame_ = 0;  // Samples fed to the current classifier.
  int classifierGeneration_ = -1;   // generation_ the classifier was built for.
  std::uint64_t classifierBuild_ = 0;
  std::uint64_t nextBuild_ = 1;
};

}  // namespace tolly
