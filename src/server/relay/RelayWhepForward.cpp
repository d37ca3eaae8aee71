/*
 * Forwards WHEP requests to the relay's loopback HTTP API with blocking libcurl calls. post and
 * remove run each request on the four-thread pool and resume the caller when send returns. send
 * reads the current access once per request, builds the URL, headers and basic login, and fills an
 * Answer through the body and Location callbacks.
 */
#include "server/relay/RelayWhepForward.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <memory>

namespace tolly {
namespace {

// An offer waits up to 10 s for its camera and 5 s for its candidates.
constexpr long kAnswerTimeoutMs = 25000;
constexpr std::size_t kMostAnswerBytes = 64 * 1024;

size_t collect(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  // Returning fewer bytes than given makes libcurl fail the transfer, so the answer keeps status 0
  // and what was already stored; e.g. 60 KiB stored plus an 8 KiB chunk makes 68 KiB, over the 64
  // KiB cap.
  if (body->size() + size * count > kMostAnswerBytes) return 0;
  body->append(data, size * count);
  return size * count;
}

size_t collectLocation(char* data, size_t size, size_t count, void* out) {
  const std::string line(data, size * count);
  // libcurl passes one header line per call, CRLF included, and the name matches in any case. For
  // "Location:\r\n", start is 9 and end is 8, so nothing is stored; a later Location line
  // overwrites an earlier one.
  if (line.size() > 9 && strncasecmp(line.c_str(), "Location:", 9) == 0) {
    const std::size_t start = line.find_first_not_of(' ', 9);
    const std::size_t end = line.find_last_not_of("\r\n");
    if (start != std::string::npos && end >= start) *static_cast<std::string*>(out) = line.substr(start, end - start + 1);
  }
  return size * count;
}

}  // namespace

RelayWhepForward::RelayWhepForward(AccessSource access) : access_(std::move(access)) {}

// Waits for running forwards, whose coroutines capture this, before access_ and the pool are
// destroyed.
RelayWhepForward::~RelayWhepForward() { pool_.join(); }

asio::awaitable<std::optional<RelayWhepForward::Answer>> RelayWhepForward::post(std::string path, std::string device,
                                                                                 bool video, std::string offer) {
  // Running on the pool keeps the blocking libcurl call off the caller's executor; the lambda
  // holds its own copies of the arguments.
  return asio::co_spawn(
      pool_,
      [this, path, device, video, offer]() -> asio::awaitable<std::optional<Answer>> {
        co_return send("POST", "/v3/whep/" + path + (video ? "" : "?video=0"), device, offer);
      },
      asio::use_awaitable);
}

asio::awaitable<std::optional<RelayWhepForward::Answer>> RelayWhepForward::remove(std::string path,
                                                                                   std::string session,
                                                                                   std::string device) {
  return asio::co_spawn(
      pool_,
      [this, path, session, device]() -> asio::awaitable<std::optional<Answer>> {
        co_return send("DELETE", "/v3/whep/" + path + "/" + session, device, {});
      },
      asio::use_awaitable);
}

std::optional<RelayWhepForward::Answer> RelayWhepForward::send(const std::string& method, const std::string& target,
                                                               const std::string& device, const std::string& body) {
  const auto access = access_();
  // None means the relay is not usable; a failed handle or transfer instead yields an Answer with
  // status 0.
  if (!access) return std::nullopt;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  Answer answer;
  if (!curl) return answer;
  const std::string url = "http://127.0.0.1:" + std::to_string(access->port) + target;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/sdp");
  headers = curl_slist_append(headers, ("X-Tolly-Device: " + device).c_str());
  // An empty "Expect:" keeps libcurl from sending Expect: 100-continue and waiting for a go-ahead
  // before the body.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  // Never through a proxy: an http_proxy in the environment must not get
  // the internal user's login.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(curl.get(), CURLOPT_USERNAME, access->user.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, access->password.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, kAnswerTimeoutMs);
  // Keeps libcurl from using signals for its timeouts, which several threads running transfers
  // require.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, collectLocation);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &answer.location);
  if (curl_easy_perform(curl.get()) == CURLE_OK) {
    // Stays 0 when the transfer failed, timed out or was cut off by collect.
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  }
  curl_slist_free_all(headers);
  return answer;
}

}  // namespace tolly
