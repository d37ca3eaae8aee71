#pragma once

#include "server/storage/SecretStore.h"

#include <filesystem>
#include <memory>
#include <string>

namespace tolly {

// Which store holds camera passwords for this run. Chosen at a data folder's
// first start and recorded in it ("secret-store.json"), then kept: a keyring
// that is slow or missing at a later login leaves passwords pending or
// failed, never silently read from, or written to, the other store.
struct SecretStoreChoice {
  static constexpr const char* kRecordFile = "secret-store.json";

  std::shared_ptr<SecretStore> store;
  std::string name;  // "Secret Service" or "file in the data folder".

  std::string statusLine() const { return "Secrets: " + name; }
};

// The recorded store; at the first start, the Secret Service
// (KeychainSecretStore) when it answers on the session bus within
// `probeTimeout` seconds, otherwise "secrets.json" in `dataFolder`
// (FileSecretStore), then recorded. Logs the choice. Blocks up to
// `probeTimeout`: call it at start-up, before the event loop runs, or from a
// thread that may block.
SecretStoreChoice chooseSecretStore(const std::filesystem::path& dataFolder,
                                    double probeTimeout = 3.0);

// Moves the passwords of a data folder that keeps them in its file to the
// Secret Service, which must answer, and records that choice. The file is
// removed only once every password reads back from the Secret Service.
// Returns the user-facing outcome. Call it while no hub uses the folder.
struct SecretMove {
  bool moved = false;
  std::string message;
};
SecretMove moveSecretsToSecretService(const std::filesystem::path& dataFolder,
                                      double probeTimeout = 3.0);

}  // namespace tolly
