#include "server/platform/SecretStoreChoice.h"

#include "core/diagnostics/Log.h"
#include "server/platform/KeychainSecretStore.h"
#include "server/storage/FileSecretStore.h"

namespace tolly {

SecretStoreChoice chooseSecretStore(const std::filesystem::path& dataFolder, double probeTimeout) {
  const Logger log("com.quarnel.tollymac", "server");
  const auto file = dataFolder / FileSecretStore::kFileName;
  if (KeychainSecretStore::serviceAnswers(probeTimeout)) {
    log.info("camera passwords are kept by the Secret Service");
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
      log.notice(file.string() + " is not used while the Secret Service answers");
    }
    return {std::make_shared<KeychainSecretStore>(), "Secret Service"};
  }
  log.notice("no Secret Service answered on the session bus; camera passwords are kept in " +
             file.string());
  return {std::make_shared<FileSecretStore>(dataFolder), "file in the data folder"};
}

}  // namespace tolly
