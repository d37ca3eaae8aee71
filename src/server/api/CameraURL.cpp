#include "server/api/CameraURL.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace tolly {
namespace {

constexpr std::size_t kMaxLength = 1024;

struct URLFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using URLHandle = std::unique_ptr<CURLU, URLFree>;

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string_view trimmed(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Percent-escapes everything but the unreserved characters, for a login
// placed back into a URL.
std::string escaped(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `text`, as written in a URL, holds a control character, plain or
// percent-escaped.
bool hasControl(const std::optional<std::string>& text) {
  if (!text) return false;
  const auto isControl = [](int c) { return c < 0x20 || c == 0x7F; };
  for (std::size_t i = 0; i < text->size(); ++i) {
    const auto c = static_cast<unsigned char>((*text)[i]);
    if (isControl(c)) return true;
    if (c == '%' && i + 2 < text->size()) {
      const int hi = hexDigit((*text)[i + 1]);
      const int lo = hexDigit((*text)[i + 2]);
      if (hi >= 0 && lo >= 0 && isControl(hi * 16 + lo)) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<CameraURL> CameraURL::parse(std::string_view input) {
  const std::string_view text = trimmed(input);
  if (text.size() > kMaxLength) return std::nullopt;
  const std::string owned(text);
  URLHandle url(curl_url());
  if (!url) return std::nullopt;
  // rtsps is unknown to curl; the scheme is checked below.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto scheme = part(url.get(), CURLUPART_SCHEME);
  if (!scheme || (lower(*scheme) != "rtsp" && lower(*scheme) != "rtsps")) return std::nullopt;
  const auto host = part(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  std::string port = "554";
  if (auto given = part(url.get(), CURLUPART_PORT)) {
    const long number = std::strtol(given->c_str(), nullptr, 10);
    if (number < 1 || number > 65535) return std::nullopt;
    port = std::to_string(number);
  }

  CameraURL out;
  out.hostPort = lower(*host) + ":" + port;
  // A login that does not decode is kept as written.
  auto login = [&](CURLUPart which) -> std::optional<std::string> {
    auto value = part(url.get(), which, CURLU_URLDECODE);
    if (!value) value = part(url.get(), which);
    if (value && value->empty()) value.reset();
    return value;
  };
  out.username = login(CURLUPART_USER);
  out.password = login(CURLUPART_PASSWORD);
  // A line break in a login ("%0a") would split the relay's file and the
  // camera's request head. curl will not decode one, so the text as written
  // is checked for escaped ones too.
  if (hasControl(part(url.get(), CURLUPART_USER)) || hasControl(part(url.get(), CURLUPART_PASSWORD))) {
    return std::nullopt;
  }

  // The text as typed minus "user:password@": curl would otherwise rewrite
  // the rest (a slash added, escapes changed), and the camera wants its path
  // exactly.
  out.clean = owned;
  const auto authority = owned.find("://");
  if (authority == std::string::npos) return std::nullopt;
  const std::size_t start = authority + 3;
  const std::size_t end = owned.find_first_of("/?#", start);
  const std::string_view hostPart(owned.data() + start,
                                  (end == std::string::npos ? owned.size() : end) - start);
  const auto at = hostPart.rfind('@');
  // curl reads "rtsp:///live" as the host "live"; a URL needs its host
  // where it belongs.
  if (hostPart.substr(at == std::string_view::npos ? 0 : at + 1).empty()) return std::nullopt;
  if (at != std::string_view::npos) out.clean.erase(start, at + 1);
  // Stored with the scheme in lower case: "RTSP://" names the same stream,
  // and not every reader of the stored URL takes it.
  out.clean.replace(0, authority, lower(owned.substr(0, authority)));
  return out;
}

std::string CameraURL::substreamSource(const std::string& main, const std::string& substream,
                                       const std::optional<std::string>& username,
                                       const std::optional<std::string>& password) {
  const auto mainURL = parse(main);
  const auto subURL = parse(substream);
  if (!mainURL || !subURL || mainURL->hostPort != subURL->hostPort) return substream;
  if (!username && !password) return subURL->clean;
  const std::string login = escaped(username.value_or("")) + (password ? ":" + escaped(*password) : "") + "@";
  std::string out = subURL->clean;
  out.insert(out.find("://") + 3, login);
  return out;
}

}  // namespace tolly
