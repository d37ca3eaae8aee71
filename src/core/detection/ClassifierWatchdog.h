#pragma once

#include "core/detection/DetectorHealth.h"

#include <optional>
#include <string>

namespace tolly {

// Notices a classifier that stops answering while audio flows, or keeps
// failing, and says when to rebuild it and when to give up and declare the
// detector stalled. Owns the detector's health. A plain value with no clock:
// the owner passes the times (seconds, monotonic) and serialises every call.
class ClassifierWatchdog {
public:
  struct Action {
    enum class Kind {
      none,
      rebuild,    // Discard the classifier and build a new one.
      recovered,  // Results flow again; health is now ok.
      stalled,    // Health has just become stalled with `reason`.
    };
    Kind kind = Kind::none;
    std::string reason;

    static Action none() { return {}; }
    static Action rebuild() { return {Kind::rebuild, {}}; }
    static Action recovered() { return {Kind::recovered, {}}; }
    static Action stalled(std::string why) { return {Kind::stalled, std::move(why)}; }
    friend bool operator==(const Action&, const Action&) = default;
  };

  static constexpr const char* noResultsReason = "No results from sound analysis";

  // Results missing this long while audio flows trigger a rebuild.
  double rebuildAfter = 10;
  // Results still missing this long after the silence began declare a stall;
  // also the retry interval while stalled.
  double stallAfter = 20;
  // Audio counts as flowing while the last feed is at most this old; a longer
  // gap restarts the silence clock.
  double pcmGapTolerance = 5;
  // Errors persisting this long without a result trigger a rebuild.
  double errorGrace = 3;

  void notePCM(double t);
  Action noteResult(double t);
  void noteError(double t);
  // The classifier could not be built.
  Action noteUnavailable(const std::string& reason, double t);
  // The periodic decision, once a second.
  Action evaluate(double t);
  // Back to the initial observations; rebuilds and the constants stay.
  void reset();

  bool isErroring() const { return erroringSince_.has_value(); }
  const DetectorHealth& health() const { return health_; }
  int rebuilds() const { return rebuilds_; }
  std::optional<double> lastResultAt() const { return lastResultAt_; }

private:
  Action startRebuild(double t);

  DetectorHealth health_;
  int rebuilds_ = 0;
  std::optional<double> lastResultAt_;
  std::optional<double> lastPCMAt_;
  std::optional<double> silentSince_;  // Start of flowing audio without a result.
  std::optional<double> lastRebuildAt_;
  std::optional<double> erroringSince_;  // First error since the last result.
};

}  // namespace tolly
