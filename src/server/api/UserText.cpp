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

}  // namespace

std::string withoutControls(std::string_view text, std::u32string_view alsoRemove) {
  const icu::UnicodeString in = fromUtf8(text);
  icu::UnicodeString out;
  for (int32_t i = 0; i < in.length();) {
    const UChar32 c = in.char32At(i);
    i = in.moveIndex32(i, 1);
    const auto type = u_charType(c);
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) continue;
    if (alsoRemove.find(static_cast<char32_t>(c)) != std::u32string_view::npos) continue;
    out.append(c);
  }
  return toUtf8(out);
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
