#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolly {

// Base64 (RFC 4648 section 4, padded) and base64url (section 5, unpadded) for
// the whole hub: Basic credentials, the relay's hashed passwords, phone
// tokens, the relay's internal secret and push provider tokens. Pure; any
// thread.
std::string base64Encode(std::string_view bytes);
std::string base64Encode(const std::vector<unsigned char>& bytes);
std::string base64UrlEncode(std::string_view bytes);
std::string base64UrlEncode(const std::vector<unsigned char>& bytes);

// The bytes, or nothing when the text is not well-formed: a character outside
// the alphabet, a length that no encoding has, or padding anywhere but the
// end. base64Decode needs the padding; base64UrlDecode takes the text with or
// without it.
std::optional<std::string> base64Decode(std::string_view text);
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace tolly
