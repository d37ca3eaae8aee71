#include "server/api/UserText.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace tolly::UserText {
namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// White space as people mean it, line breaks included (U+0085 and the
// line and paragraph separators too).
bool isSpace(UChar32 c) { return u_isUWhiteSpace(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85; }

// Cf characters that belong inside words and emoji: zero-width joiner and
// non-joiner.
bool isJoiner(UChar32 c) { return c == 0x200D || c == 0x200C; }

bool isMark(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK;
}

// Draws something: not space, not a control or format character, not a
// default-ignorable code point (fillers, variation selectors), not the blank
// Braille cell.
bool isVisible(UChar32 c) {
  if (isSpace(c) || c == 0x2800) return false;
  const auto type = u_charType(c);
  if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_SPACE_SEPARATOR) return false;
  return !u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

}  // namespace

std::string cleanName(std::string_view text, std::size_t count, std::u32string_view alsoRemove) {
  const icu::UnicodeString in = fromUtf8(text);
  icu::UnicodeString kept;
  int marks = 0;
  for (int32_t i = 0; i < in.length();) {
    const UChar32 c = in.char32At(i);
    i = in.moveIndex32(i, 1);
    const auto type = u_charType(c);
    if (type == U_CONTROL_CHAR || (type == U_FORMAT_CHAR && !isJoiner(c))) continue;
    if (alsoRemove.find(static_cast<char32_t>(c)) != std::u32string_view::npos) continue;
    marks = isMark(c) ? marks + 1 : 0;
    if (marks > kMaxMarksInARow) continue;
    kept.append(c);
  }
  const std::string clean = firstCharacters(trimmed(toUtf8(kept)), count);
  // Bounded in bytes too, cut at the end of the last whole character.
  const std::size_t maxBytes = 8 * count;
  std::string out;
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString all = fromUtf8(clean);
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !characters) {
    out = clean.size() <= maxBytes ? clean : std::string();
  } else {
    characters->setText(all);
    int32_t start = characters->first();
    for (int32_t end = characters->next(); end != icu::BreakIterator::DONE; end = characters->next()) {
      const std::string character = toUtf8(icu::UnicodeString(all, start, end - start));
      if (out.size() + character.size() > maxBytes) break;
      out += character;
      start = end;
    }
  }
  const icu::UnicodeString result = fromUtf8(out);
  for (int32_t i = 0; i < result.length(); i = result.moveIndex32(i, 1)) {
    if (isVisible(result.char32At(i))) return trimmed(out);
  }
  return "";
}

std::string trimmed(std::string_view text) {
  const icu::UnicodeString in = fromUtf8(text);
  int32_t begin = 0;
  int32_t end = in.length();
  while (begin < end && isSpace(in.char32At(begin))) begin = in.moveIndex32(begin, 1);
  while (end > begin) {
    const int32_t previous = in.moveIndex32(end, -1);
    if (!isSpace(in.char32At(previous))) break;
    end = previous;
  }
  return toUtf8(icu::UnicodeString(in, begin, end - begin));
}

std::string firstCharacters(std::string_view text, std::size_t count) {
  const icu::UnicodeString in = fromUtf8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !characters) {
    // Without ICU's data, code points are the nearest thing to characters.
    int32_t end = 0;
    for (std::size_t n = 0; n < count && end < in.length(); ++n) end = in.moveIndex32(end, 1);
    return toUtf8(icu::UnicodeString(in, 0, end));
  }
  characters->setText(in);
  int32_t end = characters->first();
  for (std::size_t n = 0; n < count; ++n) {
    const int32_t next = characters->next();
    if (next == icu::BreakIterator::DONE) break;
    end = next;
  }
  return toUtf8(icu::UnicodeString(in, 0, end));
}

}  // namespace tolly::UserText
