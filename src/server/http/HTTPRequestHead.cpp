/*
 * Answers lookups on a parsed request head. header() lowercases the wanted name to match the
 * lowercase names stored by the parser. bearerToken() reads the Authorization header, and
 * segments() splits the decoded path.
 */
#include "server/http/HTTPRequestHead.h"

#include <algorithm>

namespace tolly {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Splits at `separator` into at most `maxSplits` + 1 pieces; empty pieces are
// dropped and do not count as splits.
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator,
                                                 std::size_t maxSplits) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == separator) {
      // Leading, doubled or trailing separators give no piece and do not count as splits: "a//b/"
      // split on '/' gives "a" and "b".
      const bool appended = i > start;
      if (appended) pieces.push_back(text.substr(start, i - start));
      start = ++i;
      // After maxSplits pieces, the rest of the text becomes the last piece: "Bearer  x y" with
      // one split gives "Bearer" and " x y".
      if (appended && pieces.size() == maxSplits) break;
      continue;
    }
    ++i;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

std::optional<std::string> HTTPRequestHead::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

std::optional<std::string> HTTPRequestHead::bearerToken() const {
  const auto value = header("authorization");
  if (!value) return std::nullopt;
  const auto pieces = splitDroppingEmpty(*value, ' ', 1);
  // The scheme matches in any case, and the token keeps inner spaces; only its ends are trimmed.
  if (pieces.size() != 2 || lower(pieces[0]) != "bearer") return std::nullopt;
  std::string_view token = pieces[1];
  while (!token.empty() && isBlank(token.front())) token.remove_prefix(1);
  while (!token.empty() && isBlank(token.back())) token.remove_suffix(1);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::vector<std::string> HTTPRequestHead::segments() const {
  std::vector<std::string> out;
  // Each piece needs a character plus a separator, so a limit of path.size() never stops early and
  // every non-empty segment is kept.
  for (auto piece : splitDroppingEmpty(path, '/', path.size())) out.emplace_back(piece);
  return out;
}

}  // namespace tolly
