/*
 * Finds where the program and its config folder are, and manages the XDG autostart entry. canUse()
 * needs an installed layout with its desktop file. isEnabled() reads the entry. set() writes a
 * rewritten copy of the installed desktop file or removes the entry, and reports each failure as a
 * message rather than a throw.
 */
#include "app/tray/AutostartEntry.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tolly {

AutostartEntry::Places AutostartEntry::current() {
  Places places;
  std::error_code ec;
  // With an error code, a failed resolve gives an empty path, and canUse() rejects it because its
  // filename is not tollymac.
  places.executable = std::filesystem::canonical("/proc/self/exe", ec);
  // The desktop face runs as tollymac-tray; the entry names the program a
  // user starts, which starts the face.
  if (places.executable.filename() == "tollymac-tray") places.executable.replace_filename("tollymac");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // The XDG rule: a relative value is invalid and is ignored.
  if (config && *config == '/') {
    places.configHome = config;
  } else {
    const char* home = std::getenv("HOME");
    places.configHome = std::filesystem::path(home && *home ? home : "/") / ".config";
  }
  return places;
}

std::filesystem::path AutostartEntry::path() const { return places_.configHome / "autostart" / kFileName; }

std::filesystem::path AutostartEntry::desktopFile() const {
  return places_.executable.parent_path().parent_path() / "share" / "applications" / kFileName;
}

bool AutostartEntry::canUse() const {
  std::error_code ec;
  return places_.executable.filename() == "tollymac" && places_.executable.parent_path().filename() == "bin" &&
         std::filesystem::is_regular_file(desktopFile(), ec);
}

bool AutostartEntry::isEnabled() const {
  std::ifstream in(path());
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // Only this exact line counts, so any other existing entry reads as enabled.
    if (line == "Hidden=true") return false;
  }
  return true;
}

std::optional<std::string> AutostartEntry::set(bool on) const {
  std::error_code ec;
  if (!on) {
    // Removing a missing entry is no error, so turning it off twice succeeds.
    std::filesystem::remove(path(), ec);
    if (ec) return ec.message();
    return std::nullopt;
  }
  std::filesystem::create_directories(path().parent_path(), ec);
  if (ec) return ec.message();
  // The installed entry, with the program named by its full path: a login
  // session's PATH may not hold the prefix.
  std::ifstream in(desktopFile());
  if (!in) return std::string("cannot read ") + desktopFile().string() + ": " + std::strerror(errno);
  std::ostringstream text;
  std::string line;
  while (std::getline(in, line)) {
    // Every Exec= line in any section is rewritten; all other lines are copied unchanged.
    if (line.rfind("Exec=", 0) == 0) line = "Exec=" + places_.executable.string();
    text << line << '\n';
  }
  // The text is written beside the entry and then renamed over it, so a failed write leaves the
  // old entry whole.
  const auto temporary = path().string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text.str();
    out.flush();
    if (!out) {
      // errno is saved first because the remove below may change it.
      const int error = errno;
      std::filesystem::remove(temporary, ec);
      return std::string("cannot write ") + path().string() + ": " + std::strerror(error);
    }
  }
  std::filesystem::rename(temporary, path(), ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::string("cannot write ") + path().string() + ": " + ec.message();
  }
  return std::nullopt;
}

}  // namespace tolly
