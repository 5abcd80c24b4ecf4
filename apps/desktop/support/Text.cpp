/*
 * Decodes, measures, repairs, case-maps and searches UTF-8 text with ICU, along two routes.
 * Trimming, validation and UTF-16 counting walk the bytes one code point at a time and leave the
 * text in UTF-8. Case mapping and regular expressions convert to ICU's UTF-16 string and back, so
 * malformed input comes out of them with U+FFFD in it. ICU indexes with int32_t on both routes, so
 * a text's size must fit that type. A Regex keeps one compiled pattern and makes a new matcher for
 * each call.
 */
#include "support/Text.hpp"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace qx::support::text {

namespace {

icu::UnicodeString toUnicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  // toUTF8String appends, so the result has to start empty.
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

// Needs offset < text.size(), because U8_NEXT reads a byte before it checks anything. A malformed
// sequence gives a negative c but still moves the offset, so loops over bad input end. A genuine
// U+FFFD in the text returns the same value as an error.
char32_t decodeAt(std::string_view text, size_t& offset) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = static_cast<int32_t>(offset);
  UChar32 c = 0;
  U8_NEXT(bytes, i, static_cast<int32_t>(text.size()), c);
  offset = static_cast<size_t>(i);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool isWhiteSpace(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end) {
    size_t next = begin;
    if (!isWhiteSpace(decodeAt(text, next))) break;
    begin = next;
  }
  // For "a" plus U+00A0 (61 C2 A0), start steps from A0 back to C2, the decoded space ends at 3,
  // and end becomes 1.
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    size_t probe = start;
    const char32_t c = decodeAt(text, probe);
    // If the decoded code point stops short of end, stray continuation bytes follow it. They are
    // kept: in 61 20 80, the space before the stray 80 must not be trimmed.
    if (probe != end || !isWhiteSpace(c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string lower(std::string_view text) {
  icu::UnicodeString u = toUnicode(text);
  // The root locale maps "I" to "i" even where the user's language is Turkish.
  u.toLower(icu::Locale::getRoot());
  return toUtf8(u);
}

std::string upper(std::string_view text) {
  icu::UnicodeString u = toUnicode(text);
  // The result can be longer than the input: "ß" becomes "SS".
  u.toUpper(icu::Locale::getRoot());
  return toUtf8(u);
}

bool isValidUtf8(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto size = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < size) {
    UChar32 c = 0;
    U8_NEXT(data, i, size, c);
    if (c < 0) return false;
  }
  return true;
}

std::string repairUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto size = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < size) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(data, i, size, c);
    if (c < 0) {
      // The replacement takes three bytes and may stand for a single bad one, so the text can
      // grow: 61 FF 62 becomes five bytes.
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(bytes.data() + start, static_cast<size_t>(i - start));
    }
  }
  return out;
}

size_t utf16Length(std::string_view text) {
  size_t units = 0;
  // Code points above U+FFFF need a surrogate pair. A malformed sequence counts as one unit, the
  // same as the U+FFFD that replaces it.
  forEachCodePoint(text, [&](char32_t c) { units += c > 0xFFFF ? 2 : 1; });
  return units;
}

std::string utf16Prefix(std::string_view text, size_t units) {
  size_t used = 0;
  size_t offset = 0;
  while (offset < text.size()) {
    size_t next = offset;
    const char32_t c = decodeAt(text, next);
    const size_t width = c > 0xFFFF ? 2 : 1;
    // With a limit of 2, "a" followed by an emoji stops here at 1 + 2 > 2 and gives "a".
    if (used + width > units) break;
    used += width;
    offset = next;
  }
  // Repair cannot break the limit, since each bad sequence was already counted as one unit.
  return repairUtf8(text.substr(0, offset));
}

bool isControlOrFormat(char32_t c) {
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool isLetter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }

bool isNumber(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0; }

// Wider than isNumber: the ideograph for one (U+4E00) is a letter by category, yet has a numeric
// type.
bool isNumeric(char32_t c) {
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

struct Regex::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

Regex::Regex(std::string_view pattern, uint32_t options) : pattern_(std::make_unique<Compiled>()) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  uint32_t flags = 0;
  if (options & kCaseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
  pattern_->pattern.reset(
      icu::RegexPattern::compile(toUnicode(pattern), flags, parseError, status));
  if (U_FAILURE(status) || !pattern_->pattern) {
    throw std::invalid_argument("regular expression does not compile: " + std::string(pattern));
  }
}

// These are defaulted here because unique_ptr needs the complete Compiled type to delete it. A
// moved-from Regex holds no pattern and may only be destroyed or assigned to.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::search(std::string_view text) const {
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to this string without copying it, so it must outlive the matcher.
  const icu::UnicodeString input = toUnicode(text);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern_->pattern->matcher(input, status));
  if (U_FAILURE(status)) throw std::runtime_error("regular expression matcher failed");
  const bool found = matcher->find(status);
  if (U_FAILURE(status)) throw std::runtime_error("regular expression search failed");
  return found;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacement) const {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input = toUnicode(text);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern_->pattern->matcher(input, status));
  if (U_FAILURE(status)) throw std::runtime_error("regular expression matcher failed");
  // A reference to a group the pattern does not have sets a failing status and ends in the
  // exception below.
  const icu::UnicodeString result = matcher->replaceAll(toUnicode(replacement), status);
  if (U_FAILURE(status)) throw std::runtime_error("regular expression replacement failed");
  return toUtf8(result);
}

// Copies the text between matches and inserts the callback's result literally, so "$1" has no
// meaning there. With [0-9]+ and a callback returning "#", "a1b22" appends "a", "#", "b", "#". The
// view given to the callback is valid only during that call.
std::string Regex::replaceEach(
    std::string_view text,
    const std::function<std::string(std::string_view match)>& replace) const {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input = toUnicode(text);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern_->pattern->matcher(input, status));
  if (U_FAILURE(status)) throw std::runtime_error("regular expression matcher failed");
  std::string out;
  int32_t copied = 0;  // UTF-16 index into input
  while (matcher->find(status) && U_SUCCESS(status)) {
    const int32_t start = matcher->start(status);
    const int32_t end = matcher->end(status);
    if (U_FAILURE(status)) break;
    input.tempSubStringBetween(copied, start).toUTF8String(out);
    std::string match;
    input.tempSubStringBetween(start, end).toUTF8String(match);
    out += replace(match);
    copied = end;
  }
  // The loop ends both when no match is left and when ICU fails; only the status tells them apart.
  if (U_FAILURE(status)) throw std::runtime_error("regular expression search failed");
  input.tempSubStringBetween(copied).toUTF8String(out);
  return out;
}

}  // namespace qx::support::text
