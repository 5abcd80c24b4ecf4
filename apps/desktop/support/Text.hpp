#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

// Unicode text helpers on ICU. Strings are UTF-8; invalid byte sequences read
// as U+FFFD. Length limits of the system count either UTF-8 bytes (the
// string's size()) or UTF-16 code units (utf16Length).
namespace qx::support::text {

// Drops white space and line breaks (the Unicode White_Space property) at both ends.
std::string trim(std::string_view text);

// Full Unicode case mapping, independent of the user's locale.
std::string lower(std::string_view text);
std::string upper(std::string_view text);

// Valid UTF-8 with every invalid sequence replaced by U+FFFD.
std::string repairUtf8(std::string_view bytes);
bool isValidUtf8(std::string_view bytes);

// Number of UTF-16 code units the text takes.
size_t utf16Length(std::string_view text);

// The longest prefix of at most `units` UTF-16 code units that does not
// split a surrogate pair.
std::string utf16Prefix(std::string_view text, size_t units);

// Calls `visit(codePoint)` for each code point, in order.
template <typename Visit>
void forEachCodePoint(std::string_view text, Visit&& visit);
char32_t decodeAt(std::string_view text, size_t& offset);  // advances offset

// General-category tests.
bool isControlOrFormat(char32_t c);  // Cc or Cf
bool isLetter(char32_t c);           // L*
bool isNumber(char32_t c);           // N*
bool isNumeric(char32_t c);          // has a Unicode numeric type (digits, fractions, numerals)
bool isWhiteSpace(char32_t c);       // White_Space property

// A regular expression on ICU's engine. The pattern is compiled once; the
// object is immutable and safe to share between threads.
class Regex {
 public:
  enum Options : uint32_t { kNone = 0, kCaseInsensitive = 1 };

  // Throws std::invalid_argument when the pattern does not compile.
  explicit Regex(std::string_view pattern, uint32_t options = kNone);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // A match anywhere in `text` (anchors in the pattern still apply).
  bool search(std::string_view text) const;

  // Replaces every match; `$1`-style group references, `\` escapes.
  std::string replaceAll(std::string_view text, std::string_view replacement) const;

  // Replaces every match by what `replace` returns for the matched text.
  std::string replaceEach(std::string_view text,
                          const std::function<std::string(std::string_view match)>& replace) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> pattern_;
};

// ---- implementation of the template ----

template <typename Visit>
void forEachCodePoint(std::string_view text, Visit&& visit) {
  size_t offset = 0;
  while (offset < text.size()) visit(decodeAt(text, offset));
}

}  // namespace qx::support::text
