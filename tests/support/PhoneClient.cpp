/*
 * Sends one HTTP request per call with libcurl: it builds headers from the token and body,
 * collects the reply body into a string and reads the status.
 */
#include "support/PhoneClient.h"

#include <curl/curl.h>

#include <memory>

namespace tolly::test {
namespace {

// Appends every chunk libcurl delivers. Returning the full size tells libcurl that all of it was
// taken.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

PhoneClient::Reply PhoneClient::send(const std::string& method, const std::string& path,
                                     const std::string& body, const std::optional<std::string>& token) const {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  // Without a handle, the Reply stays at status 0 with an empty body.
  if (!curl) return {};
  Reply reply;
  curl_slist* headers = nullptr;
  if (token) headers = curl_slist_append(headers, ("Authorization: Bearer " + *token).c_str());
  if (!body.empty()) headers = curl_slist_append(headers, "Content-Type: application/json");
  const std::string url = base_ + path;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  // POST, PUT and PATCH always carry a body, even an empty one sent with length 0.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  // status is set only when the transfer completed. A refused connection or passing the 20-second
  // timeout leaves it at 0.
  if (curl_easy_perform(curl.get()) == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    reply.status = static_cast<int>(status);
  }
  // The header list is freed only after perform, because the handle points at it until then.
  curl_slist_free_all(headers);
  return reply;
}

}  // namespace tolly::test
