/*
 * Decides where camera passwords are kept for a data folder and stores that decision in a record
 * file there. chooseSecretStore follows the record when it reads cleanly. Without a record it
 * probes the Secret Service and records the outcome, so later starts skip the probe.
 * moveSecretsToSecretService copies every password from the file into the Secret Service and
 * checks that each one reads back. It then records the new choice and only after that removes the
 * file.
 */
#include "server/platform/SecretStoreChoice.h"

#include "core/diagnostics/Log.h"
#include "core/model/AtomicFile.h"
#include "core/model/JsonText.h"
#include "core/model/WholeFile.h"
#include "server/platform/KeychainSecretStore.h"
#include "server/storage/FileSecretStore.h"

#include <nlohmann/json.hpp>


namespace tolly {
namespace {

constexpr const char* kSecretService = "Secret Service";
constexpr const char* kFile = "file in the data folder";

enum class Recorded { none, secretService, file };

const Logger& log() {
  static const Logger log("com.quarnel.tollymac", "server");
  return log;
}

// A missing or unreadable file yields none silently. Text that is not an object with a recognised
// "store" value is logged as damaged and also yields none, so the store is chosen afresh.
Recorded readRecord(const std::filesystem::path& dataFolder) {
  const auto path = dataFolder / SecretStoreChoice::kRecordFile;
  const auto text = WholeFile::readIfPossible(path);
  if (!text) return Recorded::none;
  const auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (json.is_object() && json.contains("store")) {
    if (json["store"] == "secretService") return Recorded::secretService;
    if (json["store"] == "file") return Recorded::file;
  }
  log().error(path.string() + " is damaged; choosing the secret store afresh");
  return Recorded::none;
}

// Any value other than file is recorded as secretService, so none is never written. The file is
// written atomically with mode 0600, and a failure is logged and returned as false.
bool writeRecord(const std::filesystem::path& dataFolder, Recorded store) {
  const nlohmann::json record = {{"store", store == Recorded::file ? "file" : "secretService"}};
  if (auto error = atomicFile::write(dataFolder / SecretStoreChoice::kRecordFile,
                                     jsonText(record) + "\n", 0600)) {
    log().error("could not record the secret store choice: " + *error);
    return false;
  }
  return true;
}

SecretStoreChoice secretService() { return {std::make_shared<KeychainSecretStore>(), kSecretService}; }

SecretStoreChoice file(const std::filesystem::path& dataFolder) {
  return {std::make_shared<FileSecretStore>(dataFolder), kFile};
}

}  // namespace

SecretStoreChoice chooseSecretStore(const std::filesystem::path& dataFolder, double probeTimeout) {
  const auto path = dataFolder / FileSecretStore::kFileName;
  switch (readRecord(dataFolder)) {
    case Recorded::secretService:
      log().info("camera passwords are kept by the Secret Service, as recorded for this data folder");
      return secretService();
    case Recorded::file:
      log().info("camera passwords are kept in " + path.string() + ", as recorded for this data folder");
      return file(dataFolder);
    case Recorded::none: break;
  }
  // The return value of writeRecord is ignored on both paths here: if the record cannot be
  // written, this run keeps its choice and the next start probes again.
  if (KeychainSecretStore::serviceAnswers(probeTimeout)) {
    log().info("camera passwords are kept by the Secret Service");
    std::error_code ec;
    // An error from exists() counts as no file and only skips the notice.
    if (std::filesystem::exists(path, ec)) {
      log().notice(path.string() + " is not used while the Secret Service answers");
    }
    writeRecord(dataFolder, Recorded::secretService);
    return secretService();
  }
  log().notice("no Secret Service answered on the session bus; camera passwords are kept in " +
               path.string());
  writeRecord(dataFolder, Recorded::file);
  return file(dataFolder);
}

SecretMove moveSecretsToSecretService(const std::filesystem::path& dataFolder, double probeTimeout) {
  if (readRecord(dataFolder) == Recorded::secretService) {
    return {true, "Camera passwords are already kept by the Secret Service."};
  }
  if (!KeychainSecretStore::serviceAnswers(probeTimeout)) {
    return {false, "No Secret Service answers on the session bus; nothing was moved."};
  }
  FileSecretStore from(dataFolder);
  const auto items = from.all();
  if (!items) {
    return {false, from.path().string() + " cannot be read or is damaged; nothing was moved."};
  }
  KeychainSecretStore to;
  for (const auto& [id, password] : *items) {
    // Each password is written and then read back. The first one that does not match stops the
    // move with the file intact, while passwords written before it stay in the Secret Service.
    if (!to.setPassword(password, id) || to.lookup(id) != SecretLookup::found(password)) {
      return {false, "The Secret Service did not keep the password of camera " + id.string() +
                         "; nothing was removed from " + from.path().string() + "."};
    }
  }
  // The record is written before the file is removed, so the move counts as failed and the file is
  // kept if the record cannot be written.
  if (!writeRecord(dataFolder, Recorded::secretService)) {
    return {false, "Could not record the move in the data folder; " + from.path().string() +
                       " was kept."};
  }
  std::error_code ec;
  std::filesystem::remove(from.path(), ec);
  // A failed removal is reported as not moved, although the record already names the Secret
  // Service.
  if (ec) {
    return {false, "Moved " + std::to_string(items->size()) +
                       " camera passwords, but could not remove " + from.path().string() + " (" +
                       ec.message() + "); remove it by hand."};
  }
  log().info("moved " + std::to_string(items->size()) + " camera passwords to the Secret Service");
  return {true, "Moved " + std::to_string(items->size()) +
                    " camera passwords to the Secret Service."};
}

}  // namespace tolly
