#pragma once

#include <filesystem>
#include <string>

namespace tolly {

// The user's home folder: $HOME, else the password database.
std::filesystem::path homeFolder();

// $XDG_DATA_HOME/TollyMac, or ~/.local/share/TollyMac when unset or relative.
std::filesystem::path defaultDataFolder();

// The computer's user-visible name (the host name); empty when unknown.
std::string computerName();

}  // namespace tolly
