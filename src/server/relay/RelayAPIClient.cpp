/*
 * Talks to the relay child over loopback HTTP and over RTSP with libcurl. probe() fetches the path
 * list from the relay's control API and hands the body to parseListing(), which parsePaths() also
 * wraps. readCheck() sends an RTSP DESCRIBE to learn whether the relay takes the hub's login. Both
 * blocking calls share collect() as their body sink and a 2 s limit. probeOn() and readCheckOn()
 * wrap them as awaitable functions that run the blocking call on a separate executor, so the
 * caller's loop is not held up.
 */
#include "server/relay/RelayAPIClient.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace tolly::RelayAPIClient {
namespace {

// libcurl write callback that appends each chunk to the std::string given as CURLOPT_WRITEDATA.
// Returning fewer bytes than offered makes libcurl abort with a write error. A body that would
// pass 4 * 1024 * 1024 = 4 194 304 bytes therefore makes curl_easy_perform fail, and the caller
// returns its failure value instead of growing the buffer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  if (body->size() + size * count > 4 * 1024 * 1024) return 0;  // No relay answers this much.
  body->append(data, size * count);
  return size * count;
}

}  // namespace

// Keeps only the paths of parseListing(). A body parseListing() rejects gives none; a listing
// without items gives an empty vector, not none.
std::optional<std::vector<RelayPathStatus>> parsePaths(std::string_view body) {
  auto listing = parseListing(body);
  if (!listing) return std::nullopt;
  return std::move(listing->paths);
}

std::optional<RelayListing> parseListing(std::string_view body) {
  // Parses with exceptions off, so malformed text gives a discarded value instead of throwing.
  // Anything but a top-level object, such as an array or a bare number, is rejected.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  RelayListing listing;
  // configError is taken only when it is a string; any other type is ignored rather than failing
  // the whole answer.
  if (const auto error = json.find("configError"); error != json.end() && error->is_string()) {
    listing.configError = error->get<std::string>();
  }
  auto& paths = listing.paths;
  const auto items = json.find("items");
  // An absent or null "items" is an answer with no paths, not a failure, so configError can still
  // be reported.
  if (items == json.end() || items->is_null()) return listing;
  if (!items->is_array()) return std::nullopt;
  // One bad item rejects the whole answer: an item that is not an object, or lacks a string
  // "name", returns none even after good items. Optional fields of the wrong type are just
  // skipped.
  for (const auto& item : *items) {
    if (!item.is_object()) return std::nullopt;
    const auto name = item.find("name");
    if (name == item.end() || !name->is_string()) return std::nullopt;
    RelayPathStatus path{name->get<std::string>()};
    if (const auto ready = item.find("ready"); ready != item.end() && ready->is_boolean()) path.ready = ready->get<bool>();
    if (const auto readers = item.find("readers"); readers != item.end() && readers->is_array()) {
      // Only the length counts: "readers": [{...}, {...}] gives 2. A value that is not an array
      // leaves the default from RelayPathStatus.
      path.readers = static_cast<int>(readers->size());
    }
    if (const auto error = item.find("sourceError"); error != item.end() && error->is_object()) {
      const auto kind = error->find("kind");
      const auto text = error->find("text");
      // Both kind and text must be strings, or sourceError stays unset; a half-filled object is
      // dropped, not rejected.
      if (kind != error->end() && kind->is_string() && text != error->end() && text->is_string()) {
        path.sourceError = RelayPathStatus::SourceError{kind->get<std::string>(), text->get<std::string>()};
      }
    }
    paths.push_back(std::move(path));
  }
  return listing;
}

// Blocking GET of the control API on loopback. Gives none when no handle can be made, on a
// transport error or timeout, on a body over collect()'s cap, on any status but 200, or on a body
// parseListing() refuses.
std::optional<RelayListing> probe(std::uint16_t port, const std::string& user, const std::string& password) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::nullopt;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v3/paths/list?itemsPerPage=1000";
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // No proxy is used for any host, so proxy variables in the environment never see this request or
  // its login.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(curl.get(), CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, password.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 2000L);
  // NOSIGNAL keeps libcurl from using signals for its timeouts, as this runs on threads other than
  // the main one.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // Only plain http is allowed as the scheme of this transfer.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(curl.get()) != CURLE_OK) return std::nullopt;
  long status = 0;
  // Read only after a successful perform; status stays 0 if libcurl reports no code, and 0 is
  // refused below like any other non-200.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return std::nullopt;
  return parseListing(body);
}

// Returns a RelayProbe that runs the blocking probe() on `blocking` and awaits it from the
// caller's coroutine, so the caller's executor stays free for the up-to-2 s request. The strings
// are moved into the inner coroutine, so it owns them while it runs on the other executor.
RelayProbe probeOn(asio::any_io_executor blocking) {
  return [blocking](std::uint16_t port, std::string user,
                    std::string password) -> asio::awaitable<std::optional<RelayListing>> {
    auto answer = asio::co_spawn(
        blocking,
        [port, user = std::move(user), password = std::move(password)]() -> asio::awaitable<std::optional<RelayListing>> {
          co_return probe(port, user, password);
        },
        asio::use_awaitable);
    co_return co_await std::move(answer);
  };
}

// Blocking RTSP DESCRIBE to the address the watchers read from. An IPv6 literal is put in
// brackets: host "::1" with port 8096 gives "[::1]:8096". Returns none on 404 or 200. Otherwise it
// returns a reason naming that address: libcurl's message for transport errors, a refused login
// for 401, and the bare number for any other code.
std::optional<std::string> readCheck(const std::string& host, std::uint16_t port, const std::string& user,
                                     const std::string& password) {
  const std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return "Cannot check the relay at " + where;
  // A path no camera has: the relay checks the login before it looks for
  // the path, and touches no camera.
  const std::string url = "rtsp://" + where + "/tolly-read-check";
  std::string ignored;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "rtsp");
  // The request is a DESCRIBE for the same URL; libcurl takes the stream URI apart from the
  // connection URL.
  curl_easy_setopt(curl.get(), CURLOPT_RTSP_REQUEST, static_cast<long>(CURL_RTSPREQ_DESCRIBE));
  curl_easy_setopt(curl.get(), CURLOPT_RTSP_STREAM_URI, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(curl.get(), CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, password.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  // Any description body goes to collect() and is thrown away; only the status decides.
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &ignored);
  if (const CURLcode result = curl_easy_perform(curl.get()); result != CURLE_OK) {
    return "The hub cannot reach its relay at " + where + ": " + curl_easy_strerror(result);
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // Let in: the path is not there (or, from another relay program, it is).
  if (status == 404 || status == 200) return std::nullopt;
  if (status == 401) return "The relay at " + where + " does not take the hub's login";
  return "The relay at " + where + " answers " + std::to_string(status);
}

// Same shape as probeOn(): readCheck() runs on `blocking` and its answer is awaited, with host and
// login moved into the inner coroutine.
RelayReadCheck readCheckOn(asio::any_io_executor blocking) {
  return [blocking](std::string host, std::uint16_t port, std::string user,
                    std::string password) -> asio::awaitable<std::optional<std::string>> {
    auto answer = asio::co_spawn(
        blocking,
        [host = std::move(host), port, user = std::move(user),
         password = std::move(password)]() -> asio::awaitable<std::optional<std::string>> {
          co_return readCheck(host, port, user, password);
        },
        asio::use_awaitable);
    co_return co_await std::move(answer);
  };
}

}  // namespace tolly::RelayAPIClient
