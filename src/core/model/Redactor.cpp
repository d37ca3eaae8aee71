/*
 * Hides a camera's login in text before it is shown. The constructor keeps the password as written
 * and URL-encoded, plus the base64 of "username:password". scrub() first masks the user
 * information of every URL in the text, then Basic credentials. It then masks any remaining copy
 * of the stored secrets. injectCredentials and encodeUserinfo build the URL a stream opens with.
 */
#include "core/model/Redactor.h"

#include "core/model/Base64.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tolly {
namespace {

// The characters user information may carry as they are; built once.
const std::array<bool, 256>& userinfoAllowed() {
  // Letters, digits and the unreserved and sub-delimiter marks; ":", "@" and "%" are left out, so
  // they are always encoded inside a username or password.
  static const std::array<bool, 256> table = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=")) {
      t[c] = true;
    }
    return t;
  }();
  return table;
}

// Length in code points, so "longest first" counts characters, not bytes.
std::size_t characterCount(std::string_view s) {
  // Counts each byte that is not a continuation byte (10xxxxxx).
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Decodes the UTF-8 sequence at s[pos]; returns its code point and length, or
// (-1, 1) for a malformed byte.
std::pair<long, std::size_t> codePointAt(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  // A continuation byte or a truncated sequence gives -1, which isWhitespace rejects, so malformed
  // bytes stay inside the authority.
  if (length == 1 || pos + length > s.size()) return {b0 < 0x80 ? b0 : -1, 1};
  long cp = b0 & (0x3F >> (length - 1));
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = cp << 6 | (b & 0x3F);
  }
  return {cp, length};
}

// Unicode White_Space: a URL ends at any of them, not only at ASCII spaces.
bool isWhitespace(long cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// End of the authority starting at `pos` in free text.
std::size_t authorityEndInText(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    const char c = s[pos];
    if (c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '>' || c == ')') break;
    const auto [cp, length] = codePointAt(s, pos);
    if (isWhitespace(cp)) break;
    pos += length;
  }
  return pos;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    pos += with.size();
  }
}

bool isBase64Character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
}

// Whether `token` is well-formed base64 of text holding a ":", the shape of
// "user:password".
bool isBasicCredential(std::string_view token) {
  if (token.empty()) return false;
  const auto decoded = base64Decode(token);
  return decoded && decoded->find(':') != std::string::npos;
}

bool startsWithBasic(std::string_view text, std::size_t pos) {
  static constexpr std::string_view kBasic = "basic ";
  if (text.size() - pos < kBasic.size()) return false;
  for (std::size_t i = 0; i < kBasic.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[pos + i])) != kBasic[i]) return false;
  }
  // Only at the start of a word: "xbasic " is not a scheme.
  return pos == 0 || !std::isalnum(static_cast<unsigned char>(text[pos - 1]));
}

}  // namespace

Redactor::Redactor(const CameraEndpoint& endpoint) {
  // An empty password is never stored, so scrub() does not replace empty strings.
  if (endpoint.password && !endpoint.password->empty()) {
    secrets_.push_back(*endpoint.password);
    // The form the password takes inside a URL.
    std::string encoded = encodeUserinfo(*endpoint.password);
    // "p@ss" also adds "p%40ss"; a password with only allowed characters is stored once.
    if (encoded != *endpoint.password) secrets_.push_back(std::move(encoded));
  }
  // Longer secrets are replaced first, so a shorter secret found inside a longer one cannot leave
  // part of the longer one unmasked.
  std::stable_sort(secrets_.begin(), secrets_.end(), [](const std::string& a, const std::string& b) {
    return characterCount(a) > characterCount(b);
  });
  // The username alone is never searched for; it is only hidden as part of this pair or of a URL's
  // user information.
  if (endpoint.username && !endpoint.username->empty() && endpoint.password && !endpoint.password->empty()) {
    basicSecret_ = base64Encode(*endpoint.username + ":" + *endpoint.password);
  }
}

std::string Redactor::scrub(std::string_view text) const {
  // The structural passes come first; literal matches then catch passwords that appear outside any
  // URL or header.
  std::string out = scrubBasicCredentials(scrubUserinfo(text));
  // Also without the "Basic " before it, as a header dump may show it.
  if (basicSecret_) replaceAll(out, *basicSecret_, "***");
  for (const auto& secret : secrets_) {
    if (!secret.empty()) replaceAll(out, secret, "***");
  }
  return out;
}

std::string Redactor::scrubUserinfo(std::string_view text) {
  // Text without both "@" and "://" cannot hold user information, so it is returned without the
  // scan.
  if (text.find('@') == std::string_view::npos || text.find("://") == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    const std::size_t start = scheme + 3;
    out.append(text.substr(pos, start - pos));
    const std::size_t end = authorityEndInText(text, start);
    const std::string_view authority = text.substr(start, end - start);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
      out.append(authority);
    } else {
      out.append("***@").append(authority.substr(at + 1));
    }
    pos = end;
  }
  return out;
}

std::string Redactor::scrubBasicCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Copies the text byte by byte until a word-initial "basic " appears; the original spelling
    // and case are kept.
    if (!startsWithBasic(text, pos)) {
      out.push_back(text[pos++]);
      continue;
    }
    // Extra spaces after the scheme are kept as they are; the token is the run of base64
    // characters that follows them.
    std::size_t start = pos + 6;
    while (start < text.size() && text[start] == ' ') ++start;
    std::size_t end = start;
    while (end < text.size() && isBase64Character(text[end])) ++end;
    out.append(text.substr(pos, start - pos));
    // Only a token that decodes to text with ":" is masked: "Basic dTpw" decodes to "u:p" and
    // becomes "Basic ***". Other words after "basic " stay.
    out.append(isBasicCredential(text.substr(start, end - start)) ? "***" : text.substr(start, end - start));
    pos = end;
  }
  return out;
}

std::string Redactor::injectCredentials(std::string_view url,
                                        const std::optional<std::string>& username,
                                        const std::optional<std::string>& password) {
  // Without a username the URL is returned as given, even when a password is set.
  if (!username || username->empty()) return std::string(url);
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view hostPort = url.substr(start, end - start);
  // Any user information already in the URL is dropped, so the stored login never doubles it.
  if (const std::size_t at = hostPort.rfind('@'); at != std::string_view::npos) {
    hostPort.remove_prefix(at + 1);
  }
  std::string out(url.substr(0, start));
  out.append(encodeUserinfo(*username));
  // A present but empty password still writes ":", giving "u:@host".
  if (password) out.append(":").append(encodeUserinfo(*password));
  out.append("@").append(hostPort).append(url.substr(end));
  return out;
}

std::string Redactor::encodeUserinfo(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto& allowed = userinfoAllowed();
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (allowed[b]) {
      out.push_back(c);
    } else {
      // Each byte is encoded on its own with uppercase hex, so "é" (C3 A9) becomes "%C3%A9".
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

}  // namespace tolly
