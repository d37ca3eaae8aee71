#pragma once

#include "core/model/UUID.h"
#include "core/model/WallClock.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tolly {

struct CameraHealthDTO {
  UUID id;
  std::string name;
  std::string state;
  std::optional<std::string> reason;
  bool healthy = false;
  std::optional<WallTime> lastFrameAt;
  std::optional<WallTime> lastClassificationAt;
  std::optional<WallTime> lastCryAt;
  std::optional<std::string> lastError;
  std::optional<int> retryInSeconds;
  bool crying = false;
  std::string audio = "unknown";
  std::string detector = "starting";
  std::string summary;
  std::optional<std::string> relay;
  std::optional<int> relayReaders;
};

struct RelayHealthDTO {
  std::string state;
  bool usable = false;
  int port = 0;
  std::optional<std::string> reason;
  int restarts = 0;
  std::optional<int> retryInSeconds;
  int camerasReady = 0;
  int cameras = 0;
};

// The health summary served to phones and printed by the headless face.
struct HealthDTO {
  std::string status;  // "ok", "degraded" or "noCameras".
  bool pushConfigured = false;
  std::string push;
  std::string serverVersion;
  WallTime checkedAt;
  std::vector<CameraHealthDTO> cameras;
  std::optional<RelayHealthDTO> relay;
  // One line per alert channel beside push ("ntfy: on (TOPIC)"); only the
  // channels set up in the data folder.
  std::vector<std::string> alertChannels;
  // The latest alert delivery problem (push, desktop or a channel); absent
  // once deliveries work.
  std::optional<std::string> deliveryProblem;
};

// Sorted keys, dates in ISO 8601, absent optionals left out.
void to_json(nlohmann::json& json, const CameraHealthDTO& dto);
void to_json(nlohmann::json& json, const RelayHealthDTO& dto);
void to_json(nlohmann::json& json, const HealthDTO& dto);

}  // namespace tolly
