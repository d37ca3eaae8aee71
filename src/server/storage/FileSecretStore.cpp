/*
 * Keeps camera passwords as service/account/password items in one JSON file. Each call, under the
 * mutex, reads the whole file through readContents, which sorts it as missing, ok, unreadable or
 * damaged and tightens loose permissions. lookup() and all() search the items. setPassword()
 * rebuilds the item list without the camera's old entry, adds the new one, and replaces the file
 * atomically with mode 0600.
 */
#include "server/storage/FileSecretStore.h"

#include "core/model/JsonText.h"
#include "core/model/AtomicFile.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolly {
namespace {

// File layout: {"items": [{"account": ..., "password": ..., "service": ...}]}.
struct Contents {
  // missing: no file. ok: parsed and every item valid. unreadable: open, stat type or read failed.
  // damaged: the text is not the expected shape.
  enum class State { missing, ok, unreadable, damaged } state = State::missing;
  nlohmann::json items = nlohmann::json::array();
  int error = 0;  // errno when unreadable.
  // Set only when the mode was loose and fchmod succeeded.
  bool exposed = false;  // Readable or writable by others.
};

// Each of the three fields must be present and a string; extra keys are allowed.
bool validItem(const nlohmann::json& item) {
  return item.is_object() && item.contains("service") && item["service"].is_string() &&
         item.contains("account") && item["account"].is_string() && item.contains("password") &&
         item["password"].is_string();
}

Contents readContents(const std::filesystem::path& path) {
  Contents c;
  // O_NOFOLLOW makes a symbolic link fail to open (ELOOP), which reads as unreadable.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    c.error = errno;
    // Only ENOENT counts as missing; every other open error is unreadable.
    c.state = errno == ENOENT ? Contents::State::missing : Contents::State::unreadable;
    return c;
  }
  struct stat info {};
  // When fstat fails, the type and mode checks are skipped and reading goes on.
  if (::fstat(fd, &info) == 0) {
    if (!S_ISREG(info.st_mode)) {
      ::close(fd);
      // EISDIR stands for any non-regular file, such as a directory or a device.
      c.error = EISDIR;
      c.state = Contents::State::unreadable;
      return c;
    }
    // Set back at once: passwords must not stay open to other users.
    if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0600) == 0) c.exposed = true;
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // An interrupted read is retried instead of failing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      c.error = errno;
      c.state = Contents::State::unreadable;
      ::close(fd);
      return c;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Parsing without exceptions yields a discarded value on bad text. That value fails the object
  // test, so bad or empty text reads as damaged.
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object() || !json.contains("items") || !json["items"].is_array()) {
    c.state = Contents::State::damaged;
    return c;
  }
  // One invalid item marks the whole file damaged; no items are returned then.
  for (const auto& item : json["items"]) {
    if (!validItem(item)) {
      c.state = Contents::State::damaged;
      return c;
    }
  }
  c.items = json["items"];
  c.state = Contents::State::ok;
  return c;
}

// Serializing a JSON string throws on bytes that are not UTF-8, which this check uses.
bool isValidUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

FileSecretStore::FileSecretStore(std::filesystem::path dataFolder, std::string service)
    : path_(std::move(dataFolder) / kFileName), service_(std::move(service)) {}

SecretLookup FileSecretStore::lookup(const UUID& id) {
  std::lock_guard lock(lock_);
  const Contents c = readContents(path_);
  // The exposure is only logged; the lookup goes on with the contents.
  if (c.exposed) {
    log_.error(path_.string() + " could be read by other users; set it back to 0600");
  }
  switch (c.state) {
    case Contents::State::missing: return SecretLookup::notFound();
    case Contents::State::unreadable:
      // Unreadable and damaged files each fail every lookup, with a reason that names the path.
      log_.error("could not read " + path_.string() + ": " + std::strerror(c.error));
      return SecretLookup::failed("the secrets file cannot be read (" + path_.string() + ": " +
                                  std::strerror(c.error) + ")");
    case Contents::State::damaged:
      log_.error(path_.string() + " is damaged; camera passwords cannot be read from it");
      return SecretLookup::failed("the secrets file is damaged (" + path_.string() +
                                  "); add the camera's password again");
    case Contents::State::ok: break;
  }
  const std::string account = id.string();
  for (const auto& item : c.items) {
    if (item["service"] == service_ && item["account"] == account) {
      std::string password = item["password"].get<std::string>();
      // An empty stored password counts as no password.
      if (password.empty()) return SecretLookup::notFound();
      return SecretLookup::found(std::move(password));
    }
  }
  return SecretLookup::notFound();
}

std::optional<std::vector<std::pair<UUID, std::string>>> FileSecretStore::all() {
  std::lock_guard lock(lock_);
  const Contents c = readContents(path_);
  // A missing file gives an empty list, not none.
  if (c.state == Contents::State::unreadable || c.state == Contents::State::damaged) {
    return std::nullopt;
  }
  std::vector<std::pair<UUID, std::string>> items;
  for (const auto& item : c.items) {
    if (item["service"] != service_) continue;
    // Items whose account is not a UUID, or whose password is empty, are skipped.
    const auto id = UUID::parse(item["account"].get<std::string>());
    std::string password = item["password"].get<std::string>();
    if (id && !password.empty()) items.emplace_back(*id, std::move(password));
  }
  return items;
}

std::optional<std::vector<UUID>> FileSecretStore::storedIDs() {
  auto items = all();
  if (!items) return std::nullopt;
  std::vector<UUID> ids;
  for (const auto& [id, password] : *items) ids.push_back(id);
  return ids;
}

bool FileSecretStore::setPassword(const std::optional<std::string>& password, const UUID& id) {
  // None or an empty string means remove this camera's password.
  const bool store = password && !password->empty();
  // The file is JSON text: bytes that are not UTF-8 would come back changed.
  if (store && !isValidUtf8(*password)) return false;

  std::lock_guard lock(lock_);
  Contents c = readContents(path_);
  // An unreadable file is left untouched; writing would replace passwords that could not be read.
  if (c.state == Contents::State::unreadable) {
    log_.error("could not read " + path_.string() + ": " + std::strerror(c.error) +
               "; camera passwords cannot be saved");
    return false;
  }
  if (c.state == Contents::State::damaged) {
    auto aside = path_;
    aside += ".damaged";
    std::error_code ec;
    // On POSIX this rename replaces an earlier ".damaged" file; the old contents are then dropped
    // from the rewrite.
    std::filesystem::rename(path_, aside, ec);
    if (ec) {
      log_.error("could not move the damaged " + path_.string() + " aside: " + ec.message());
      return false;
    }
    log_.error(path_.string() + " was damaged; moved it to " + aside.string() +
               " and started a new one");
    c.items = nlohmann::json::array();
  }

  const std::string account = id.string();
  nlohmann::json items = nlohmann::json::array();
  // Drops this camera's existing entry, so each service and account pair appears once. Entries of
  // other services are kept.
  for (auto& item : c.items) {
    if (item["service"] == service_ && item["account"] == account) continue;
    items.push_back(std::move(item));
  }
  if (store) {
    items.push_back({{"account", account}, {"password", *password}, {"service", service_}});
  } else if (c.state == Contents::State::missing) {
    return true;  // Nothing stored, nothing to remove.
  }
  const nlohmann::json document = {{"items", std::move(items)}};
  // The file is rewritten whole at mode 0600 with a trailing newline; a failure string means the
  // old file stays.
  if (auto failure = atomicFile::write(path_, jsonText(document, 2) + "\n", 0600)) {
    log_.error("could not save camera passwords: " + *failure);
    return false;
  }
  return true;
}

}  // namespace tolly
