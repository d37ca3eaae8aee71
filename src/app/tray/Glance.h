#pragma once

#include "app/tray/HubReading.h"

#include <string>

namespace tolly {

// The tray's one-line look at the cameras, and the icon it picks.
struct Glance {
  // `crying` is the loudest: a child that needs someone outranks every
  // camera or keyring problem.
  enum class Kind { allWatched, problem, failed, starting, noCameras, crying };

  Kind kind = Kind::starting;
  int count = 0;        // For allWatched.
  std::string message;  // For problem, failed and crying.

  static Glance allWatched(int count) { return {Kind::allWatched, count, {}}; }
  static Glance problem(std::string s) { return {Kind::problem, 0, std::move(s)}; }
  static Glance failed(std::string s) { return {Kind::failed, 0, std::move(s)}; }
  static Glance starting() { return {}; }
  static Glance noCameras() { return {Kind::noCameras, 0, {}}; }
  static Glance crying(std::string s) { return {Kind::crying, 0, std::move(s)}; }

  // A crying (or talking) camera first ("Nursery: crying"), then a camera
  // stuck on the keyring, then the first camera that is not healthy, else
  // all watched (or no cameras).
  static Glance of(const HubReading& reading);

  // "Watching your camera", "Watching all 3 cameras", the message, ...
  std::string text() const;
  // The name of its icon in the tray's resources (":/icons/<name>.svg").
  const char* iconName() const;

  friend bool operator==(const Glance&, const Glance&) = default;
};

}  // namespace tolly
