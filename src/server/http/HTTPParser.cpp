/*
 * Parses one HTTP request incrementally. feed() keeps at most the head limit plus a few bytes and
 * searches them for the blank line. It hands the head to parseHead(), reports Head once, then
 * waits for the declared body to report Complete. parseHead() checks bytes, request line, header
 * names and count, Content-Length and Host, then decodes the path and query.
 */
#include "server/http/HTTPParser.h"

#include <algorithm>
#include <cstring>

namespace tolly {
namespace {

using Failure = HTTPParser::Failure;

Failure bad(const char* message) { return {400, message}; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and those above 0xF4 only
    // values past U+10FFFF, so all of them fail here.
    if (c >= 0xC2 && c <= 0xDF) { extra = 1; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { extra = 2; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { extra = 3; cp = c & 0x07; }
    else return false;
    // All continuation bytes must fit: with size 3, a three-byte lead at index 0 passes (2 < 3)
    // but one at index 1 fails (3 >= 3).
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// Percent-decodes `text`; absent on a malformed escape or a result that is
// not valid UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two more characters: "%4" at the end of the text gives 2 >= 2 and fails, as
    // does a trailing "%".
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // UTF-8 is checked on the whole result, so one character spelt as several escapes passes once
  // all its bytes are in.
  if (!validUtf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> formDecoded(std::string_view text) {
  std::string plus(text);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return percentDecoded(plus);
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::optional<Failure> checkRequestLine(std::string_view line, bool& http10,
                                        std::string_view& target) {
  const auto parts = split(line, " ");
  // Single spaces only: a doubled space yields an empty piece and more than three parts.
  if (parts.size() != 3) return bad("Bad request line");
  const auto method = parts[0];
  if (method.empty() || method.size() > 10 ||
      !std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return bad("Bad method");
  }
  if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0") return bad("Unsupported HTTP version");
  http10 = parts[2] == "HTTP/1.0";
  target = parts[1];
  // Only targets starting with '/' are taken, so "*" and absolute URLs are refused.
  if (target.empty() || target.front() != '/' || target.size() > HTTPParser::maxTargetLength) {
    return bad("Bad request target");
  }
  return std::nullopt;
}

}  // namespace

std::variant<HTTPRequestHead, Failure> HTTPParser::parseHead(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Only tab, CR, LF and printable ASCII pass, so any control byte or byte of 0x80 or above
    // refuses the whole head.
    if (!(c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E))) {
      return bad("Bad characters in request head");
    }
  }
  const auto lines = split(text, "\r\n");
  // Splitting always yields at least one piece, so front() exists; an empty first line means the
  // head began with CRLF.
  if (lines.front().empty()) return bad("Empty request");
  for (auto line : lines) {
    // Lines are split on CRLF only, so any CR or LF still in a line was not part of a pair.
    if (line.find_first_of("\r\n") != std::string_view::npos) return bad("Bare CR or LF");
  }
  bool http10 = false;
  std::string_view target;
  if (auto failure = checkRequestLine(lines.front(), http10, target)) return *failure;

  HTTPRequestHead head;
  head.method = std::string(split(lines.front(), " ")[0]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto line = lines[i];
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      return bad("Folded headers not allowed");
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return bad("Header without colon");
    const auto name = line.substr(0, colon);
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
      return bad("Bad header name");
    }
    if (head.headers.size() >= maxHeaders) return Failure{431, "Too many headers"};
    head.headers.emplace_back(lower(name), std::string(trimSpaces(line.substr(colon + 1))));
  }

  int contentLengths = 0;
  int hosts = 0;
  const std::string* contentLength = nullptr;
  for (const auto& [name, value] : head.headers) {
    // This check runs before Content-Length is read, so a request carrying both headers is refused
    // for Transfer-Encoding.
    if (name == "transfer-encoding") {
      return bad("Transfer-Encoding not supported, send Content-Length");
    }
  }
  for (const auto& [name, value] : head.headers) {
    if (name == "content-length") {
      ++contentLengths;
      contentLength = &value;
    } else if (name == "host") {
      ++hosts;
    }
  }
  if (contentLengths > 1) return bad("Duplicate Content-Length");
  if (contentLength) {
    const std::string& v = *contentLength;
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return bad("Bad Content-Length");
    }
    // Ten digits or more cannot be a body we take, and cannot overflow here.
    if (v.size() >= 10) return Failure{413, "Body too large"};
    const std::int64_t length = std::stoll(v);
    if (length > static_cast<std::int64_t>(maxBodyBytes)) return Failure{413, "Body too large"};
    head.contentLength = length;
  }
  if (hosts > 1) return bad("Duplicate Host");
  if (hosts == 0 && !http10) return bad("Missing Host");

  const auto question = target.find('?');
  const auto rawPath = target.substr(0, question);
  auto path = percentDecoded(rawPath);
  // "%2F" becomes '/' inside the decoded path, and a decoded NUL byte refuses the request.
  if (!path || path->find('\0') != std::string::npos) return bad("Bad path");
  head.path = std::move(*path);
  if (question != std::string_view::npos) {
    for (auto piece : split(target.substr(question + 1), "&")) {
      if (piece.empty()) continue;
      const auto equals = piece.find('=');
      auto key = formDecoded(piece.substr(0, equals));
      // A key with a malformed escape drops its pair silently, a bad value becomes empty, and a
      // repeated key keeps its last value.
      if (!key) continue;
      std::string value;
      if (equals != std::string_view::npos) {
        value = formDecoded(piece.substr(equals + 1)).value_or("");
      }
      head.query[*key] = std::move(value);
    }
  }
  return head;
}

HTTPParser::Step HTTPParser::feed(std::string_view data) {
  if (!head_) {
    // Keep only what the head search can use: a buffer past the limit fails
    // below whatever else arrives.
    constexpr std::size_t cap = maxHeaderBytes + 5;
    // Once the buffer holds cap bytes, room is zero and further head bytes are dropped; data keeps
    // what did not fit.
    const std::size_t room = cap - std::min(buffer_.size(), cap);
    buffer_.append(data.substr(0, room));
    data.remove_prefix(std::min(room, data.size()));
    const std::size_t limit = std::min(buffer_.size(), maxHeaderBytes + 4);
    // The search resumes where the last one stopped (less the 3 bytes a
    // terminator may straddle): same answer, without rescanning the head
    // for every byte of a slow client.
    const std::size_t from = searched_ > 3 ? searched_ - 3 : 0;
    const auto end = std::string_view(buffer_).substr(0, limit).find("\r\n\r\n", from);
    if (end == std::string_view::npos) {
      searched_ = limit;
      if (headMayStillEnd()) return NeedMore{};
      return Failure{431, "Headers too large"};
    }
    // The limit lets a terminator start at most at byte 16384; one found there passes, anything
    // later means a head over the limit.
    if (end > maxHeaderBytes) return Failure{431, "Headers too large"};
    auto parsed = parseHead(std::string_view(buffer_).substr(0, end));
    if (auto* failure = std::get_if<Failure>(&parsed)) return *failure;
    head_ = std::move(std::get<HTTPRequestHead>(parsed));
    bodyStart_ = end + 4;
  }
  // wanted covers head, terminator and body: a 100-byte head with Content-Length 10 gives
  // bodyStart_ 104 and wanted 114.
  const std::size_t wanted = bodyStart_ + static_cast<std::size_t>(head_->contentLength);
  if (buffer_.size() < wanted) buffer_.append(data.substr(0, wanted - buffer_.size()));
  if (!headReported_) {
    headReported_ = true;
    // Head is returned even when the body is already buffered, so the caller must feed again to
    // get Complete.
    return Head{*head_};
  }
  if (buffer_.size() < wanted) return NeedMore{};
  return Complete{*head_, buffer_.substr(bodyStart_, wanted - bodyStart_)};
}

// Whether a terminator that begins within the limit may still complete with
// the next bytes. Past the limit, a head whose blank line was cut by the
// chunking ("...\r\n" now, "\r\n" later) must not be refused when the same
// bytes in one piece would pass.
bool HTTPParser::headMayStillEnd() const {
  const std::size_t size = buffer_.size();
  if (size <= maxHeaderBytes) return true;
  constexpr std::string_view terminator = "\r\n\r\n";
  // Only starts from three bytes before the end up to the limit can still hold the start of a
  // terminator, such as a trailing "\r\n" that completes with later bytes.
  for (std::size_t start = size >= 3 ? size - 3 : 0; start <= maxHeaderBytes && start < size; ++start) {
    if (terminator.starts_with(std::string_view(buffer_).substr(start))) return true;
  }
  return false;
}

std::optional<HTTPParser::Step> HTTPParser::endOfInput() const {
  // No bytes and no head means the peer left before starting a request, which gets no answer.
  if (buffer_.empty() && !head_) return std::nullopt;
  return Failure{400, "Incomplete request"};
}

}  // namespace tolly
