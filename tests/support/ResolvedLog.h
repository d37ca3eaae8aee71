#pragma once

// Records the ids a GuardedSecretStore reports through onResolved (on its
// read thread) and lets a test wait for them with a bounded wait.

#include "core/model/UUID.h"
#include "support/Recorded.h"

#include <chrono>
#include <vector>

namespace tolly::test {

class ResolvedLog : public Recorded<UUID> {
public:
  // False when fewer than `count` arrived within ten seconds.
  bool waitFor(std::size_t count) { return waitForCount(count, std::chrono::seconds(10)); }
  std::vector<UUID> ids() const { return all(); }
};

}  // namespace tolly::test
