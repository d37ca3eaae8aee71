#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tolly {

// "Start at login" on a Linux desktop: the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/tollymac.desktop (XDG_CONFIG_HOME defaults to
// ~/.config). It can be used only by an installed hub, one whose program
// sits beside its desktop file (<prefix>/bin/tollymac and
// <prefix>/share/applications/tollymac.desktop): an entry naming a build
// folder would break the day that folder goes.
class AutostartEntry {
public:
  struct Places {
    std::filesystem::path executable;   // The running program.
    std::filesystem::path configHome;   // $XDG_CONFIG_HOME or ~/.config.
  };

  explicit AutostartEntry(Places places) : places_(std::move(places)) {}
  // The running program's places, from /proc/self/exe and the environment.
  static Places current();

  static constexpr const char* kFileName = "tollymac.desktop";
  static constexpr const char* kCannotUse = "Needs the installed Tolly Mac app (cmake --install)";

  bool canUse() const;
  // The entry exists and is not hidden.
  bool isEnabled() const;
  // Writes (on) or removes (off) the entry: absent when done, else why not.
  std::optional<std::string> set(bool on) const;

  std::filesystem::path path() const;
  // The installed desktop file beside the program.
  std::filesystem::path desktopFile() const;

private:
  Places places_;
};

}  // namespace tolly
