/*
 * Builds the per-user default configuration from platform helpers for the data folder, the
 * computer's name and the bundled files, plus the default advertised name.
 */
#include "server/ServerConfig.h"

#include "server/platform/BundledFiles.h"
#include "server/platform/UserFolders.h"

namespace tolly {

std::string defaultBonjourName(const std::string& computerName) {
  return "Tolly Mac on " + (computerName.empty() ? std::string("Mac") : computerName);
}

ServerConfig ServerConfig::defaults() {
  ServerConfig config;
  config.dataDirectory = defaultDataFolder();
  // A name is always set here, so the defaults advertise the hub; the fields not set keep their
  // declared values, such as port 8095.
  config.bonjourName = defaultBonjourName(computerName());
  config.bundledFiles = bundledFilesFolder();
  return config;
}

}  // namespace tolly
