#pragma once

#include "server/storage/SecretStore.h"

#include <filesystem>
#include <memory>
#include <string>

namespace tolly {

// Which store holds camera passwords for this run. Chosen once at start and
// kept: passwords are never written to two stores.
struct SecretStoreChoice {
  std::shared_ptr<SecretStore> store;
  std::string name;  // "Secret Service" or "file in the data folder".

  std::string statusLine() const { return "Secrets: " + name; }
};

// The Secret Service (KeychainSecretStore) when it answers on the session bus
// within `probeTimeout` seconds; otherwise "secrets.json" in `dataFolder`
// (FileSecretStore). Logs the choice. Blocks up to `probeTimeout`: call it
// at start-up, before the event loop runs, or from a thread that may block.
SecretStoreChoice chooseSecretStore(const std::filesystem::path& dataFolder,
                                    double probeTimeout = 3.0);

}  // namespace tolly
