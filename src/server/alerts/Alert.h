#pragma once

#include "core/detection/EpisodeCause.h"
#include "core/model/UUID.h"

#include <optional>
#include <string>
#include <string_view>

namespace tolly {

// Something a parent is told. Plain value.
struct Alert {
  // A talking child is a `cry` alert whose cause is voice.
  enum class Kind { cry, stillCrying, cameraDown, classifierStalled };

  Kind kind = Kind::cry;
  UUID cameraID;
  std::string cameraName;  // When the alert was made.
  std::string title;
  std::string body;
  double at = 0;  // Clock seconds.
  EpisodeCause cause = EpisodeCause::cry;

  friend bool operator==(const Alert&, const Alert&) = default;
};

// "cry", "stillCrying", "cameraDown", "classifierStalled".
std::string_view rawValue(Alert::Kind kind);
std::optional<Alert::Kind> alertKindFromRaw(std::string_view raw);

}  // namespace tolly
