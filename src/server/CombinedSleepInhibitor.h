#pragma once

#include "server/SleepInhibitor.h"

#include <memory>
#include <vector>

namespace tolly {

// Several ways of keeping the computer awake taken together (the login
// manager's lock and the desktop session's): the hold lasts while any of
// them holds, and is absent only when none could be taken.
class CombinedSleepInhibitor final : public SleepInhibitor {
public:
  explicit CombinedSleepInhibitor(std::vector<std::shared_ptr<SleepInhibitor>> parts)
      : parts_(std::move(parts)) {}

  std::unique_ptr<Hold> begin(const std::string& why) override {
    auto holds = std::make_unique<Holds>();
    for (const auto& part : parts_) {
      if (auto hold = part->begin(why)) holds->parts.push_back(std::move(hold));
    }
    if (holds->parts.empty()) return nullptr;
    return holds;
  }

private:
  struct Holds final : Hold {
    std::vector<std::unique_ptr<Hold>> parts;
  };
  const std::vector<std::shared_ptr<SleepInhibitor>> parts_;
};

}  // namespace tolly
