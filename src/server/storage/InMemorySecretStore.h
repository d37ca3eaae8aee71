#pragma once

#include "server/storage/SecretStore.h"

#include <mutex>
#include <unordered_map>

namespace tolly {

// Passwords in memory only, for tests and tools; never wired into the server.
// Any thread.
class InMemorySecretStore final : public SecretStore {
public:
  SecretLookup lookup(const UUID& id) override;
  [[nodiscard]] bool setPassword(const std::optional<std::string>& password,
                                 const UUID& id) override;

private:
  std::mutex lock_;  // Guards values_.
  std::unordered_map<UUID, std::string> values_;
};

}  // namespace tolly
