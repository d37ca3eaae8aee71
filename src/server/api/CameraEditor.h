#pragma once

#include "core/model/CameraConfig.h"
#include "core/model/UUID.h"
#include "server/http/HTTPResponse.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tolly {

class GuardedSecretStore;
class Store;

// Adds, changes and removes cameras for the phone API: checks names and
// URLs, takes logins out of URLs (the password goes to the secret store,
// the user name to the camera record), and carries a camera's login across
// an address change only while it stays on the same host and port. A
// refused request changes nothing, and a change is confirmed only once both
// the camera file and the secret store took it; otherwise 503 "Could not
// save" (with the secret store's reason when it gave one) and the earlier
// state put back. The password is written before the record, so the
// record's change notification, on which the watchers and the relay follow,
// finds the new password.
//
// `store` and `secrets` must outlive the editor. Any thread; store writes
// run on `blocking`.
class CameraEditor {
public:
  static constexpr std::size_t kMaxCameras = 16;

  CameraEditor(Store& store, GuardedSecretStore& secrets, asio::any_io_executor blocking);

  // POST /v1/cameras: 201 with the camera.
  asio::awaitable<HTTPResponse> create(std::string body);
  // PATCH /v1/cameras/{id}: 200 with the camera.
  asio::awaitable<HTTPResponse> patch(UUID id, std::string body);
  // Removes the camera and its password: 204, or 404 "No such camera".
  asio::awaitable<HTTPResponse> remove(UUID id);

  // UserText::cleanName with at most 60 characters (480 bytes); absent when
  // no visible character is left.
  static std::optional<std::string> cleanName(std::string_view name);

private:
  enum class Hold { taken, full, exists };
  // Holds a place for a camera being created, until the Reservation ends.
  Hold reserve(const UUID& id);
  struct Reservation {
    CameraEditor& editor;
    UUID id;
    ~Reservation();
  };

  asio::awaitable<bool> save(CameraConfig camera);
  static HTTPResponse answer(const CameraConfig& camera, bool hasPassword, int status);

  Store& store_;
  GuardedSecretStore& secrets_;
  const asio::any_io_executor blocking_;

  std::mutex lock_;           // Guards the field below.
  std::set<UUID> creating_;   // Cameras being created: counted as stored.
};

}  // namespace tolly
