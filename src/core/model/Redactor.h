#pragma once

#include "core/model/CameraEndpoint.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolly {

// Keeps camera logins out of everything the hub prints: scrubs the user
// information of every URL in a text, replaces each of the camera's secrets
// (also in the base64 "user:password" form of Basic authentication) and every
// Basic credential with "***", and builds the credential-carrying URL handed to the media
// library or written into the relay's configuration. Immutable once built;
// any thread.
class Redactor {
public:
  Redactor() = default;  // No secrets: scrub() only removes URL user information.
  explicit Redactor(const CameraEndpoint& endpoint);

  // The text with URL user information and every secret replaced.
  std::string scrub(std::string_view text) const;

  // The text with "***@" in place of the user information of every URL.
  static std::string scrubUserinfo(std::string_view text);

  // The text with "***" in place of every Basic credential: a base64 token
  // after "Basic " (any case) that decodes to text with a ":", so words after
  // "basic" are kept.
  static std::string scrubBasicCredentials(std::string_view text);

  // The URL with the login placed in its authority, replacing any login it
  // already carries. Without a user name the URL is returned unchanged; a
  // present password (even empty) is written after ":".
  static std::string injectCredentials(std::string_view url,
                                       const std::optional<std::string>& username,
                                       const std::optional<std::string>& password);

  // Percent-encodes (upper-case hex, one escape per UTF-8 byte) every byte
  // outside the characters a URL's user information may carry unescaped.
  static std::string encodeUserinfo(std::string_view text);

  // The password and, when it differs, its encoded form; longest first, so a
  // secret that contains another is replaced whole.
  const std::vector<std::string>& secrets() const { return secrets_; }

  // base64("user:password") when the endpoint has both: how the login
  // travels in an Authorization header.
  const std::optional<std::string>& basicSecret() const { return basicSecret_; }

private:
  std::vector<std::string> secrets_;
  std::optional<std::string> basicSecret_;
};

}  // namespace tolly
