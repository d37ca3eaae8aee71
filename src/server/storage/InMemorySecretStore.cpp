/*
 * An in-memory SecretStore: a map from camera id to password under one mutex, where every lookup
 * answers found or notFound and every write succeeds.
 */
#include "server/storage/InMemorySecretStore.h"

namespace tolly {

SecretLookup InMemorySecretStore::lookup(const UUID& id) {
  std::lock_guard lock(lock_);
  auto it = values_.find(id);
  return it == values_.end() ? SecretLookup::notFound() : SecretLookup::found(it->second);
}

// Always returns true, so this store never makes a caller see a failed write. An empty password
// erases the entry, and a later lookup then reports notFound.
bool InMemorySecretStore::setPassword(const std::optional<std::string>& password, const UUID& id) {
  std::lock_guard lock(lock_);
  if (password && !password->empty()) {
    values_[id] = *password;
  } else {
    values_.erase(id);
  }
  return true;
}

}  // namespace tolly
