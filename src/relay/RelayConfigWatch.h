#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

namespace tolly::relay {

// Calls `onChange` when the configuration file may have changed: the file
// written in place, replaced by a rename (the hub writes it atomically, so
// the folder is watched, not the file's inode), or SIGHUP. Events that come
// together are folded into one call, 200 ms after the last. Everything runs
// on the main context; the watch ends with the object.
class RelayConfigWatch {
public:
  RelayConfigWatch(const std::string& path, std::function<void()> onChange);
  ~RelayConfigWatch();
  RelayConfigWatch(const RelayConfigWatch&) = delete;
  RelayConfigWatch& operator=(const RelayConfigWatch&) = delete;

  // Empty, or why the file cannot be watched (SIGHUP still works).
  const std::string& problem() const { return problem_; }

private:
  void poke();

  const std::function<void()> onChange_;
  GFileMonitor* monitor_ = nullptr;
  guint hangup_ = 0;
  guint settle_ = 0;
  std::string problem_;
};

}  // namespace tolly::relay
