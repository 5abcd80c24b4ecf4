/*
 * Checks the Unicode text helpers on small samples where byte-wise or ASCII-only handling gives a
 * wrong answer. Inputs and results are UTF-8, though some lengths are counted in UTF-16 units.
 */
#include "support/Text.hpp"

#include <gtest/gtest.h>

namespace qx::support::text {
namespace {

TEST(Trim, UnicodeWhiteSpaceAndLineBreaks) {
  EXPECT_EQ(trim(" \t\r\n+1555\u00a0\u2028\u3000"), "+1555");
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(trim("\u200bx"), "\u200bx");  // zero-width space is a format character, not white space
}

TEST(Case, FullUnicodeMappingIndependentOfLocale) {
  // The result can be longer than the input: İ becomes i plus a combining dot. Sigma depends on
  // its place, σ inside a word and ς at its end.
  EXPECT_EQ(lower("ÀÉ İ ΣΑΣ ABC"), "àé i̇ σας abc");
  EXPECT_EQ(upper("straße ﬁ"), "STRASSE FI");
}

TEST(Utf16, LengthsAndCutsNeverSplitPairs) {
  EXPECT_EQ(utf16Length("aé😀"), 4u);
  // The emoji takes units 3 and 4, so a limit of 3 drops it whole.
  EXPECT_EQ(utf16Prefix("ab😀c", 3), "ab");
  EXPECT_EQ(utf16Prefix("ab😀c", 4), "ab😀");
  EXPECT_EQ(utf16Prefix("abc", 10), "abc");
}

TEST(Utf8, RepairReplacesInvalidSequences) {
  EXPECT_TRUE(isValidUtf8("aé"));
  EXPECT_FALSE(isValidUtf8("a\xff"));
  EXPECT_EQ(repairUtf8("a\xffz"), "a\uFFFDz");
}

TEST(Categories, ControlFormatLetterNumber) {
  struct Case {
    char32_t c;
    bool controlOrFormat, letter, number, numeric;
  };
  const Case cases[] = {
      {U'\t', true, false, false, false},
      {U'\u200b', true, false, false, false},
      {U'a', false, true, false, false},
      {U'ж', false, true, false, false},
      {U'7', false, false, true, true},
      {U'\u0663', false, false, true, true},  // Arabic-Indic 3
      {U'\u00bd', false, false, true, true},
      {U'-', false, false, false, false},
  };
  for (const auto& c : cases) {
    // The cast prints the code point as a number when a check fails.
    EXPECT_EQ(isControlOrFormat(c.c), c.controlOrFormat) << uint32_t(c.c);
    EXPECT_EQ(isLetter(c.c), c.letter) << uint32_t(c.c);
    EXPECT_EQ(isNumber(c.c), c.number) << uint32_t(c.c);
    EXPECT_EQ(isNumeric(c.c), c.numeric) << uint32_t(c.c);
  }
}

TEST(Regex, SearchAnchorsCaseAndReplace) {
  const Regex phone(R"(^\+[1-9][0-9]{7,14}$)");
  // search() looks anywhere in the text; only ^ and $ make the pattern cover all of it.
  EXPECT_TRUE(phone.search("+15555550100"));
  EXPECT_FALSE(phone.search("x+15555550100"));
  const Regex word(R"(\bgo\b)", Regex::kCaseInsensitive);
  EXPECT_TRUE(word.search("say GO now"));
  EXPECT_FALSE(word.search("gopher"));
  EXPECT_EQ(Regex(R"(\s+—\s+)").replaceAll("a — b", ", "), "a, b");
  EXPECT_EQ(Regex(R"(https?://(\S+))").replaceAll("see http://x.y/z", "<$1>"), "see <x.y/z>");
  EXPECT_THROW(Regex("("), std::invalid_argument);
  // The callback gets each match's text. The emoji is four bytes but two UTF-16 units, so confused
  // offsets would spoil the last replacement.
  EXPECT_EQ(
      Regex("[0-9]+").replaceEach(
          "a1b22c😀333", [](std::string_view m) { return "<" + std::to_string(m.size()) + ">"; }),
      "a<1>b<2>c😀<3>");
}

}  // namespace
}  // namespace qx::support::text
