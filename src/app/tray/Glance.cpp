/*
 * Reduces a hub reading to one status and picks its text and icon name. of() tries each case in
 * order of urgency and returns at the first that applies.
 */
#include "app/tray/Glance.h"

#include <algorithm>

namespace tolly {
namespace {

// A classification older than this makes a watching camera unhealthy.
constexpr double kHealthyWindow = 30;

}  // namespace

Glance Glance::of(const HubReading& reading) {
  std::vector<const WatcherSnapshot*> crying;
  for (const auto& snapshot : reading.snapshots) {
    if (snapshot.crying) crying.push_back(&snapshot);
  }
  if (!crying.empty()) {
    const WatcherSnapshot& first = *crying.front();
    std::string who = first.name;
    // With three cameras crying and Nursery first, this reads "Nursery and 2 more: crying"; with
    // two, both names appear.
    if (crying.size() == 2) who += " and " + crying[1]->name;
    if (crying.size() > 2) who += " and " + std::to_string(crying.size() - 1) + " more";
    // Talking is named only for a single camera, so any group reads as crying.
    const bool talking = crying.size() == 1 && first.cryCause == EpisodeCause::voice;
    return Glance::crying(who + (talking ? ": talking" : ": crying"));
  }
  if (!reading.pendingPasswords.empty()) {
    // The first stored camera that waits: the set itself has no order.
    std::string name = "A camera";
    for (const auto& camera : reading.cameras) {
      if (std::find(reading.pendingPasswords.begin(), reading.pendingPasswords.end(), camera.id) !=
          reading.pendingPasswords.end()) {
        name = camera.name;
        break;
      }
    }
    return problem(name +
                   " needs its password: the keyring has not answered. Look for a keyring unlock "
                   "dialog and unlock it, or remove and re-add the camera.");
  }
  // This is checked after the keyring case, so a waiting password still shows when there are no
  // snapshots.
  if (reading.snapshots.empty()) return noCameras();
  for (const auto& snapshot : reading.snapshots) {
    // The first unhealthy camera in snapshot order speaks for all of them; its summary is read at
    // the reading's clock.
    if (!snapshot.isHealthy(reading.now, kHealthyWindow)) return problem(snapshot.summary(reading.now));
  }
  return allWatched(static_cast<int>(reading.snapshots.size()));
}

std::string Glance::text() const {
  switch (kind) {
    case Kind::allWatched:
      return count == 1 ? "Watching your camera" : "Watching all " + std::to_string(count) + " cameras";
    case Kind::problem:
    case Kind::failed:
    case Kind::crying:
      return message;
    case Kind::starting:
      return "Starting";
    case Kind::noCameras:
      return "No cameras yet";
  }
  // This is reached only for a value outside the enumeration.
  return {};
}

const char* Glance::iconName() const {
  switch (kind) {
    case Kind::allWatched: return "watching";
    case Kind::problem: return "problem";
    case Kind::failed: return "failed";
    case Kind::starting: return "starting";
    case Kind::noCameras: return "no-cameras";
    case Kind::crying: return "crying";
  }
  return "starting";
}

}  // namespace tolly
