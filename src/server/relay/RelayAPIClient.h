#pragma once

#include "server/relay/RelayStatus.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolly {

// Polls the relay's API: the listing on an answer, none when it did not answer.
using RelayProbe = std::function<asio::awaitable<std::optional<RelayListing>>(
    std::uint16_t port, std::string user, std::string password)>;

// Asks the relay's RTSP service, where the hub's watchers read it, whether it
// takes the hub's login: none when it does, else why not.
using RelayReadCheck = std::function<asio::awaitable<std::optional<std::string>>(
    std::string host, std::uint16_t port, std::string user, std::string password)>;

// The hub's side of the relay's loopback control API.
namespace RelayAPIClient {

// The paths of a /v3/paths/list answer: "items" (absent: none), each with a
// required string "name", an optional boolean "ready" and an optional array
// "readers" counted by length. None when the text is not such an object.
std::optional<std::vector<RelayPathStatus>> parsePaths(std::string_view body);
// The same answer with what the bundled relay adds: each item's optional
// "sourceError" object ("kind", "text") and the answer's "configError".
std::optional<RelayListing> parseListing(std::string_view body);

// GET http://127.0.0.1:<port>/v3/paths/list?itemsPerPage=1000 with Basic
// authentication, 2 s at most; the paths on status 200, none otherwise.
// Never through a proxy: an http_proxy in the environment must not receive
// the internal user's login. Blocks; call it off the event loop. Any thread.
std::optional<RelayListing> probe(std::uint16_t port, const std::string& user, const std::string& password);

// probe() run on `blocking`, awaited.
RelayProbe probeOn(asio::any_io_executor blocking);

// RTSP DESCRIBE of a path no camera has, rtsp://host:port/tolly-read-check,
// with Basic authentication, 2 s at most: none when the relay lets the login
// in (404, or 200), else the reason the hub cannot read it there. Blocks;
// any thread.
std::optional<std::string> readCheck(const std::string& host, std::uint16_t port, const std::string& user,
                                     const std::string& password);

// readCheck() run on `blocking`, awaited.
RelayReadCheck readCheckOn(asio::any_io_executor blocking);

}  // namespace RelayAPIClient
}  // namespace tolly
