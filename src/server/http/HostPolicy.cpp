/*
 * Keeps a set of lower-cased host names and decides Host headers against it. allows() trims and
 * lower-cases the value, splits off an optional port, lets any IPv4 or bracketed IPv6 literal
 * through and otherwise looks the name up. forThisMac() seeds the set from loopback names and the
 * kernel host name; adding() and withRegisteredName() return changed copies and leave the original
 * as it was.
 */
#include "server/http/HostPolicy.h"

#include "server/platform/LocalNames.h"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include <algorithm>

namespace tolly {
namespace {

std::string lower(std::string text) {
  for (char& c : text) {
    // ASCII only: 'A' plus 32 is 'a'; every other byte is kept.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

bool isPort(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isZoneChar(char c) {
  // Lower-case letters only, since allows() lower-cases the whole value before the zone is
  // checked.
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// An IPv6 literal, with or without a zone ("fe80::1%eth0", or "%25eth0" as
// a URL writes it): the address of a link-local interface.
bool isIPv6Literal(std::string_view text) {
  const auto percent = text.find('%');
  if (percent != std::string_view::npos) {
    std::string_view zone = text.substr(percent + 1);
    // A URL writes "%" as "%25": "fe80::1%25en0" leaves the zone "en0".
    if (zone.substr(0, 2) == "25" && zone.size() > 2) zone.remove_prefix(2);
    if (zone.empty() || !std::all_of(zone.begin(), zone.end(), isZoneChar)) return false;
    text = text.substr(0, percent);
  }
  std::error_code ec;
  asio::ip::make_address_v6(std::string(text), ec);
  return !ec;
}

}  // namespace

HostPolicy::HostPolicy(const std::set<std::string>& allowedNames) {
  for (const auto& name : allowedNames) allowedNames_.insert(lower(name));
}

HostPolicy HostPolicy::forThisMac(const std::vector<std::string>& extra) {
  std::set<std::string> names{"localhost", "localhost.localdomain", "ip6-localhost",
                              "ip6-loopback"};
  if (auto kernel = LocalNames::kernelHostName()) {
    const std::string name = lower(*kernel);
    names.insert(name);
    // Avahi registers the kernel host name under ".local" unless told
    // otherwise; its actual name is added by the server when it reports it.
    if (name.size() > 6 && name.ends_with(".local")) {
      // A kernel name "kitchen.local" adds "kitchen"; a plain "kitchen" adds "kitchen.local". The
      // size check keeps ".local" alone from becoming an empty name.
      names.insert(name.substr(0, name.size() - 6));
    } else {
      names.insert(name + ".local");
    }
  }
  for (const auto& name : extra) names.insert(lower(name));
  return HostPolicy(names);
}

HostPolicy HostPolicy::adding(const std::vector<std::string>& names) const {
  HostPolicy out = *this;
  for (const auto& name : names) {
    std::string n = lower(name);
    // A trailing dot is dropped, so "kitchen.local." is stored as "kitchen.local"; a name empty
    // after that is skipped.
    if (!n.empty() && n.back() == '.') n.pop_back();
    if (!n.empty()) out.allowedNames_.insert(n);
  }
  return out;
}

HostPolicy HostPolicy::withRegisteredName(const std::string& fqdn) const {
  std::string name = lower(fqdn);
  if (!name.empty() && name.back() == '.') name.pop_back();
  // A name outside ".local" is simply added. "Debian-2.local." becomes "debian-2.local", removes
  // any other ".local" name such as "debian.local" and adds itself and "debian-2".
  if (!name.ends_with(".local") || name.size() <= 6) return adding({name});
  HostPolicy out = *this;
  const std::string shortName = name.substr(0, name.size() - 6);
  // Only ".local" names: a bare host name is answered by other resolvers
  // (the router's DNS) and stays this computer's.
  std::erase_if(out.allowedNames_,
                [&](const std::string& allowed) { return allowed.ends_with(".local") && allowed != name; });
  return out.adding({name, shortName});
}

bool HostPolicy::allows(const std::optional<std::string>& host) const {
  if (!host) return false;
  std::string_view text = *host;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  const std::string value = lower(std::string(text));
  if (value.empty()) return false;
  if (value.front() == '[') {
    const auto close = value.find(']');
    if (close == std::string::npos) return false;
    const std::string_view after = std::string_view(value).substr(close + 1);
    // After "]" only nothing, or ":" and a port, may follow: "[fe80::1%25en0]:8080" goes on to the
    // literal check.
    if (!after.empty() && !(after.front() == ':' && isPort(after.substr(1)))) return false;
    return isIPv6Literal(std::string_view(value).substr(1, close - 1));
  }
  std::string_view name = value;
  // The last colon splits off the port: "kitchen.local:8080" leaves "kitchen.local". An
  // unbracketed "::1" leaves ":" as the name, which matches nothing.
  const auto colon = name.rfind(':');
  if (colon != std::string_view::npos) {
    if (!isPort(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::error_code ec;
  asio::ip::make_address_v4(std::string(name), ec);
  // Any IPv4 literal passes whatever its address; names must match the lower-cased set exactly.
  if (!ec) return true;
  return allowedNames_.contains(std::string(name));
}

}  // namespace tolly
