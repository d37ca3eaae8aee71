#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tolly {

// The hub's side of the relay's WHEP signalling: a phone's offer, or the
// end of its session, forwarded to the relay's loopback API as the hub's
// internal user, naming the phone, so a browser talks to the hub's origin
// only. The forwards run on threads of their own: an offer may wait seconds
// for its camera and must hold up neither the store's writes nor the
// relay's polling. Any thread.
class RelayWhepForward {
public:
  // Where the relay's API is and the hub's login for it; none while the
  // relay is not usable.
  struct Access {
    std::uint16_t port = 0;
    std::string user;
    std::string password;
  };
  using AccessSource = std::function<std::optional<Access>()>;

  // The relay's answer: its status and body ("Content-Type" application/sdp
  // for 201, else JSON {"error": ...}) and, for 201, the session's path on
  // the relay. Status 0: the relay did not answer.
  struct Answer {
    long status = 0;
    std::string body;
    std::string location;
  };

  explicit RelayWhepForward(AccessSource access);
  ~RelayWhepForward();
  RelayWhepForward(const RelayWhepForward&) = delete;
  RelayWhepForward& operator=(const RelayWhepForward&) = delete;

  // POST /v3/whep/<path> (with ?video=0 when `video` is false).
  asio::awaitable<std::optional<Answer>> post(std::string path, std::string device, bool video, std::string offer);
  // DELETE /v3/whep/<path>/<session>.
  asio::awaitable<std::optional<Answer>> remove(std::string path, std::string session, std::string device);

private:
  // None when the relay is not usable.
  std::optional<Answer> send(const std::string& method, const std::string& target, const std::string& device,
                             const std::string& body);

  const AccessSource access_;
  asio::thread_pool pool_{4};  // As many offers at once as a phone may have sessions.
};

}  // namespace tolly
