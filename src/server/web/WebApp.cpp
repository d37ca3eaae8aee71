#include "server/web/WebApp.h"

#include "server/web/WebAssets.h"

#include <strings.h>

#include <algorithm>

namespace tolly {
namespace {

// Hashed names change with their content, so a copy may be kept for good;
// the page itself is asked for again each time, so a new build is seen at
// the next load.
constexpr const char* kForever = "public, max-age=31536000, immutable";
constexpr const char* kRevalidate = "no-cache";

const WebAsset* find(const std::string& path) {
  const auto assets = webAssets();
  const auto it = std::find_if(assets.begin(), assets.end(), [&](const WebAsset& a) { return a.path == path; });
  return it == assets.end() ? nullptr : &*it;
}

}  // namespace

std::optional<HTTPResponse> WebApp::answer(const HTTPRequestHead& head) {
  const WebAsset* asset = find(head.path);
  if (!asset) return std::nullopt;
  if (head.method != "GET") return HTTPResponse::error(405, "Method not allowed");
  HTTPResponse response;
  response.status = 200;
  response.headers = {
      {"Content-Type", std::string(asset->contentType)},
      {"Cache-Control", asset->immutable ? kForever : kRevalidate},
      {"Content-Security-Policy", kContentSecurityPolicy},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
  };
  response.body = std::string(asset->bytes);
  return response;
}

bool WebApp::isForeign(const HTTPRequestHead& head) {
  const auto origin = head.header("origin");
  if (!origin) return false;
  // The page's own origin is its scheme and the Host the browser sent:
  // http, or https behind a proxy that ends TLS and passes Host on. "null"
  // (a sandboxed frame, a file) never matches.
  const std::string host = head.header("host").value_or("");
  return strcasecmp(origin->c_str(), ("http://" + host).c_str()) != 0 &&
         strcasecmp(origin->c_str(), ("https://" + host).c_str()) != 0;
}

HTTPServer::Preflight WebApp::inFrontOf(HTTPServer::Preflight api) {
  return [api = std::move(api)](const HTTPRequestHead& head,
                                const std::string& peer) -> std::optional<HTTPResponse> {
    if (isForeign(head)) return HTTPResponse::error(403, "Requests from other web pages are refused");
    if (auto page = answer(head)) return page;
    if (api) return api(head, peer);
    return std::nullopt;
  };
}

}  // namespace tolly
