#pragma once

#include "core/model/UUID.h"

#include <optional>
#include <string>
#include <vector>

namespace tolly {

// The answer of one read of a secret store. Only `found` and `notFound` are
// answers worth remembering; `failed` (a locked or dismissed keyring, a
// restarted daemon, an unreadable file) says nothing about the password and
// is asked again next time.
struct SecretLookup {
  enum class Outcome { found, notFound, failed };

  Outcome outcome = Outcome::notFound;
  std::optional<std::string> password;  // Set only when found.
  // Set only when failed: why, for "Needs password: " + problem. Never holds
  // a password.
  std::string problem;

  static SecretLookup found(std::string password) { return {Outcome::found, std::move(password), {}}; }
  static SecretLookup notFound() { return {Outcome::notFound, std::nullopt, {}}; }
  static SecretLookup failed(std::string problem) {
    return {Outcome::failed, std::nullopt, std::move(problem)};
  }

  friend bool operator==(const SecretLookup&, const SecretLookup&) = default;
};

// Where camera passwords live: one item per camera, identified by the
// service "com.quarnel.tollymac" and the camera's id in upper case.
//
// Implementations may block (a keyring waiting for its unlock prompt, a disk
// sync): call them only from a thread that may block, never from an
// event-loop thread. The server reaches its store only through
// GuardedSecretStore, which keeps these calls on threads of its own.
class SecretStore {
public:
  static constexpr const char* kService = "com.quarnel.tollymac";

  virtual ~SecretStore() = default;

  // The stored password, told apart from "none stored" and "could not tell".
  virtual SecretLookup lookup(const UUID& id) = 0;

  // The stored password, or absent when there is none or the store failed.
  std::optional<std::string> password(const UUID& id) { return lookup(id).password; }

  // Stores `password` for the camera; absent or empty removes it. Returns
  // whether the store now holds exactly that; on false the stored state is
  // unknown and the next lookup tells the truth.
  [[nodiscard]] virtual bool setPassword(const std::optional<std::string>& password,
                                         const UUID& id) = 0;

  // The cameras that have an item in this store, or absent when the store
  // cannot list them. Locked items count; no unlock is asked for.
  virtual std::optional<std::vector<UUID>> storedIDs() { return std::nullopt; }
};

}  // namespace tolly
