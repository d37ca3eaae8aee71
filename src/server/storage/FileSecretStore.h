#pragma once

#include "core/diagnostics/Log.h"
#include "server/storage/SecretStore.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tolly {

// Camera passwords in "secrets.json" in the data folder, for computers
// without a Secret Service (a headless server). The file is readable by its
// owner only (mode 0600) and replaced whole on every write (temporary file,
// sync, rename, folder sync), so a crash leaves the old or the new file.
// Items keep the keyring identity: service and account (the camera id in
// upper case).
//
// Every call reads the file afresh: what is on disk is the truth. A missing
// file holds no passwords; an unreadable or damaged one reads as "failed" for
// every camera. A damaged file is moved aside to "secrets.json.damaged" at
// the next write (and logged), so one bad byte does not lock out every later
// password change. Calls block on the disk: any thread that may block.
class FileSecretStore final : public SecretStore {
public:
  static constexpr const char* kFileName = "secrets.json";

  explicit FileSecretStore(std::filesystem::path dataFolder, std::string service = kService);

  SecretLookup lookup(const UUID& id) override;
  [[nodiscard]] bool setPassword(const std::optional<std::string>& password,
                                 const UUID& id) override;

  std::optional<std::vector<UUID>> storedIDs() override;

  // Every camera's password in the file, or absent when the file cannot be
  // read or is damaged. For moving them to another store.
  std::optional<std::vector<std::pair<UUID, std::string>>> all();

  const std::filesystem::path& path() const { return path_; }

private:
  // Constant after construction.
  const std::filesystem::path path_;
  const std::string service_;
  const Logger log_{"com.quarnel.tollymac", "server"};

  std::mutex lock_;  // Serializes read-modify-write cycles of the file.
};

}  // namespace tolly
