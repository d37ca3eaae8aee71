#pragma once

#include "core/media/Backoff.h"
#include "core/model/CameraConfig.h"
#include "core/model/Redactor.h"
#include "core/model/Task.h"
#include "core/model/TollyClock.h"
#include "server/watch/CameraSource.h"
#include "server/watch/CryDetecting.h"
#include "server/watch/WatcherEvent.h"
#include "server/watch/WatcherSnapshot.h"
#include "server/watch/WatcherTuning.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolly {

// Keeps one camera under watch while it is configured: makes a source and a
// detector through the factories, feeds the source's audio to the detector,
// follows the connection, audio health, detector health and cry reports, and
// folds them into one WatcherState and WatcherSnapshot. A source that hangs
// while connecting, goes without audio or ends is replaced with a doubling
// back-off. Every change is reported through `onEvent`.
//
// All state lives on the watcher's own strand; the public operations hop onto
// it and may be awaited from any executor. Events are emitted on the strand
// and the sink must not block. Reports of a replaced source are recognised by
// a generation number and dropped. Made by create(); once stopped it never
// starts again.
class CameraWatcher : public std::enable_shared_from_this<CameraWatcher> {
public:
  using EventSink = std::function<void(const WatcherEvent&)>;

  struct Setup {
    CameraSourceFactory makeSource;
    CryDetectorFactory makeDetector;
    std::shared_ptr<TollyClock> clock;
    WatcherTuning tuning;
    EventSink onEvent;
    // For a camera read through something else (the relay): the camera's
    // own failure behind a source's "retrying", or nullopt to show the
    // source's state as it is. Strand; must not block.
    std::function<std::optional<ConnectionState>(const CameraConfig& camera, const ConnectionState& state)> explain =
        {};
  };

  static std::shared_ptr<CameraWatcher> create(asio::any_io_executor executor, CameraConfig camera,
                                               std::optional<std::string> password, Setup setup);
  ~CameraWatcher();  // Stops the current source, without events.
  CameraWatcher(const CameraWatcher&) = delete;
  CameraWatcher& operator=(const CameraWatcher&) = delete;

  // Starts the evaluation loop; the first launch happens at once. Does
  // nothing when running or stopped.
  asio::awaitable<void> start();
  // Ends the loop and the current source (crying, if any, ends with an
  // event). Final.
  asio::awaitable<void> stop();
  // While waiting to relaunch: relaunch now with the shortest back-off.
  // While the source is not live: pass the hint on to it.
  asio::awaitable<void> networkBecameAvailable();
  // Changes the display name only: no restart, no event.
  asio::awaitable<void> rename(std::string name);
  // The same camera reached another way (through the relay or directly, or
  // with a new password): the source and detector are replaced, but a cry
  // episode under way goes on. It is not reported ended and started again:
  // it continues when the new detector hears the cry within
  // `episodeCarryGrace` of the new source going live, and ends otherwise.
  asio::awaitable<void> switchSource(CameraConfig camera, std::optional<std::string> password);
  asio::awaitable<WatcherSnapshot> snapshot();

  const UUID& cameraID() const { return cameraID_; }  // Any thread.

private:
  // The time of the newest audio chunk. Written on the source's audio thread,
  // read on the strand; outlives every source of the watcher.
  class MediaStats {
  public:
    void noteAudio(double at) {
      std::lock_guard lock(mutex_);
      audioAt_ = at;
    }
    std::optional<double> audioAt() const {
      std::lock_guard lock(mutex_);
      return audioAt_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<double> audioAt_;
  };

  CameraWatcher(asio::any_io_executor executor, CameraConfig camera,
                std::optional<std::string> password, Setup setup);

  // Coroutines that hold the watcher weakly.
  static asio::awaitable<void> runLoop(std::weak_ptr<CameraWatcher> weak,
                                       std::shared_ptr<TollyClock> clock, double tick);
  template <typename T, typename Handle>
  static asio::awaitable<void> observe(std::weak_ptr<CameraWatcher> weak, Subscription<T> values,
                                       Handle handle);

  // Strand only, below.
  void begin();
  void end();
  void networkHint();
  void evaluate();
  void launch(double now);
  void switchHere(CameraConfig camera, std::optional<std::string> password);
  // Ends the source and detector; the episode under way too unless `keepEpisode`.
  void teardown(double now, bool keepEpisode = false);
  void replace(const std::string& reason, double now);
  void recompute(double now);
  void setState(WatcherState state, double now);
  void sourceStateChanged(int generation, const ConnectionState& value);
  void sourceStateEnded(int generation);
  void detectorHealthChanged(int generation, const DetectorHealth& value);
  void cryChanged(int generation, const CryState& report);
  void reconcileCrying(double now);
  void endCrying(double now);
  void mergeClassification();
  WatcherSnapshot makeSnapshot();
  void emit(const WatcherEvent& event);
  std::string redact(const std::string& text) const { return redactor_.scrub(text); }

  // Constant after construction; any thread.
  const UUID cameraID_;
  const Setup setup_;
  const std::shared_ptr<MediaStats> media_ = std::make_shared<MediaStats>();
  asio::strand<asio::any_io_executor> strand_;

  // Strand only.
  std::optional<std::string> password_;
  Redactor redactor_;
  CameraConfig camera_;
  std::optional<Task> loop_;
  std::shared_ptr<CameraSource> source_;
  std::shared_ptr<CryDetecting> detector_;  // Present exactly when source_ is.
  std::vector<Task> observers_;
  int generation_ = 0;  // Bumped at every launch and teardown.
  bool stopped_ = false;
  std::optional<ConnectionState> sourceState_;  // Absent: nothing reported yet.
  double sourceStateSince_ = 0;
  WatcherState state_;
  AudioHealth audio_;
  DetectorHealth detectorHealth_;
  bool crying_ = false;
  EpisodeCause cryCause_ = EpisodeCause::cry;
  std::optional<double> episodeStartedAt_;
  std::optional<double> lastCryAt_;
  std::optional<double> lastCryForwardedAt_;
  std::optional<double> cryMismatchSince_;
  // Since when a cry episode is carried over a source switch, waiting for
  // the new detector to hear it.
  std::optional<double> carriedSince_;
  std::optional<double> lastClassificationAt_;  // Never decreases.
  std::optional<std::string> lastError_;
  double nextStartAt_ = 0;
  // Replacements of the source in a row: the wait before the next start
  // doubles with each.
  Backoff backoff_;
  int failures_ = 0;
  int restarts_ = 0;
};

}  // namespace tolly
