#pragma once

#include "core/diagnostics/Log.h"
#include "server/storage/SecretStore.h"

#include <memory>
#include <mutex>
#include <string>

namespace tolly {

// Camera passwords in the desktop keyring through the Secret Service
// (libsecret). One item per camera in the default collection, labelled
// "Tolly Mac camera login", with the attributes service (`service`) and
// account (the camera id in upper case); lookups match on those two alone.
// A write replaces the item in one step; removing deletes it.
//
// Every call blocks until the Secret Service answers, which may be never
// while an unlock prompt waits: call only from a thread that may block
// (GuardedSecretStore's read and write threads, or start-up before the event
// loop runs), never from an event-loop thread. Calls are safe from several
// threads at once. Uses GIO's shared session-bus connection (made at the
// first call from the environment, kept while it is alive; a lost bus does
// not end the process, calls then fail). After a failed call the service
// object is dropped, so a restarted keyring daemon is found again.
class KeychainSecretStore final : public SecretStore {
public:
  explicit KeychainSecretStore(std::string service = kService);

  // failed when the session bus or the service cannot be reached, the
  // collection stays locked, or the service answers with an error. A stored
  // value that is not UTF-8 text reads as not found.
  SecretLookup lookup(const UUID& id) override;
  [[nodiscard]] bool setPassword(const std::optional<std::string>& password,
                                 const UUID& id) override;
  // Searches without unlocking, so it never waits on a prompt.
  std::optional<std::vector<UUID>> storedIDs() override;

  // Whether a Secret Service answers on the session bus within
  // `timeoutSeconds` (the wait is bounded even when the bus hangs). Blocks
  // the caller up to that long.
  static bool serviceAnswers(double timeoutSeconds);

private:
  class Connection;
  // The connection to use, made when there is none; null with `reason` set
  // when the bus or the service cannot be reached.
  std::shared_ptr<Connection> connect(std::string& reason);
  // Forgets `connection` (when it is still the current one) after a failed
  // call, so the next call opens a new session with whoever owns the
  // Secret Service's name then.
  void drop(const std::shared_ptr<Connection>& connection);

  const std::string service_;  // Constant after construction.
  const Logger log_{"com.quarnel.tollymac", "server"};

  std::mutex lock_;  // Guards connection_; never held during a call.
  std::shared_ptr<Connection> connection_;
};

}  // namespace tolly
