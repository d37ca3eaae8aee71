/*
 * Wraps OpenSSL's EVP block encoder and decoder for padded base64. The url variants translate the
 * alphabet and strip or restore padding around them. Decoding checks the length, the padding and
 * the alphabet itself before calling EVP.
 */
#include "core/model/Base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace tolly {
namespace {

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  // Each 3 input bytes become 4 characters, rounded up. For example, 5 bytes give 4*((5+2)/3) = 8
  // characters plus 1 for the NUL, so the buffer holds 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // EVP writes a closing NUL.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

std::string base64Encode(const std::vector<unsigned char>& bytes) {
  return base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string base64UrlEncode(std::string_view bytes) {
  std::string out = base64Encode(bytes);
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  // Everything from the first '=' is cut, leaving unpadded text.
  out.erase(std::find(out.begin(), out.end(), '='), out.end());
  return out;
}

std::string base64UrlEncode(const std::vector<unsigned char>& bytes) {
  return base64UrlEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), inAlphabet)) return std::nullopt;
  if (text.empty()) return std::string();
  // EVP_DecodeBlock would also skip surrounding blanks; the checks above
  // leave it only well-formed text. It writes the padding as zero bytes.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP counts the padding as zero bytes. For example, "TWE=" decodes to n = 3 with padding 1, so
  // 2 bytes are kept.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    // Standard-alphabet characters are not valid base64url and are rejected.
    if (c == '+' || c == '/') return std::nullopt;
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  // Padding is restored only when none is present. A length of 6 gets two '='. A length of 5 gets
  // three, and the third '=' then fails the alphabet check.
  if (standard.size() % 4 != 0 && standard.find('=') == std::string::npos) {
    standard.append(4 - standard.size() % 4, '=');
  }
  return base64Decode(standard);
}

}  // namespace tolly
