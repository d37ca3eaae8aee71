#pragma once

#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolly {

// Decides from a request's Host header whether it is addressed to this
// computer, so a web page cannot reach the API through a name it controls
// (DNS rebinding). IP literals always pass; a name only when it is one of
// this computer's own. An immutable value.
class HostPolicy {
public:
  HostPolicy() : HostPolicy(std::set<std::string>{"localhost"}) {}
  explicit HostPolicy(const std::set<std::string>& allowedNames);  // Stored lower-cased.

  // The loopback names, the kernel host name (with and without ".local") and
  // `extra`. The name Avahi registers is added by the server once known.
  static HostPolicy forThisMac(const std::vector<std::string>& extra = {});

  // This policy with more names allowed.
  HostPolicy adding(const std::vector<std::string>& names) const;

  // This policy with the ".local" name Avahi registered for this computer
  // (and its short form) in place of any other ".local" name: after a name
  // collision ("debian-2.local") the kernel's ".local" name belongs to
  // another computer.
  HostPolicy withRegisteredName(const std::string& fqdn) const;

  // The decision for one Host header value (absent: the request had none).
  bool allows(const std::optional<std::string>& host) const;

  const std::set<std::string>& allowedNames() const { return allowedNames_; }

private:
  std::set<std::string> allowedNames_;
};

}  // namespace tolly
