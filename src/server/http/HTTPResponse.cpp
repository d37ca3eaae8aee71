#include "server/http/HTTPResponse.h"

#include "server/api/ErrorDTO.h"

#include <strings.h>

#include <algorithm>

namespace tolly {

HTTPResponse HTTPResponse::error(int status, const std::string& message) {
  return json(ErrorDTO{message}, status);
}

HTTPResponse HTTPResponse::noContent() { return {204, {}, {}}; }

const char* HTTPResponse::reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string HTTPResponse::serialized() const {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  // A 204 has no body, whatever was set.
  if (status != 204) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n";
  // API answers are never kept; a response that says how it may be kept
  // (the web app's files) is sent with its own rule only.
  const bool ownCaching = std::any_of(headers.begin(), headers.end(), [](const auto& header) {
    return strcasecmp(header.first.c_str(), "Cache-Control") == 0;
  });
  if (!ownCaching) out += "Cache-Control: no-store\r\n";
  out += "\r\n";
  if (status != 204) out += body;
  return out;
}

}  // namespace tolly
