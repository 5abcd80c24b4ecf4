/*
 * Checks where repeatCut cuts a text that has started to repeat itself, and which texts it leaves
 * whole. One table of texts with expected cuts fixes the rules, and the same texts are then read
 * through small windows, which must give the same answers. Two further tests build random texts
 * from awkward characters and repeating lines and compare the shortcuts with ICU working alone,
 * first for the character boundaries and then for the final cut. Their seeds are fixed, so a
 * failing round comes back on every run.
 */
#include "apple-llm/RepeatCut.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qx::llm {
namespace {

struct Case {
  const char* name;
  std::string text;
  // Counted in characters, not bytes: "Cafe au lait. " with a combining acute on the e is 16 bytes
  // but is cut at 14. Empty means that the text must stay whole.
  std::optional<size_t> cut;
};

// A text that should be cut right after `before` (ASCII, so its size is its
// number of characters).
Case cutAfter(const char* name, const std::string& before, const std::string& after) {
  // The space after the stop belongs to the kept part: "Hello there. " gives a cut at 13, although
  // the sentence itself has 12 characters.
  return {name, before + after, before.size()};
}

// An empty optional differs from a cut at 0, so a text cut down to nothing would fail here too.
Case uncut(const char* name, const std::string& text) { return {name, text, std::nullopt}; }

// Repeats pieces of more than one byte, such as "\r\n", which the fill constructor of std::string
// cannot do. A count of 0 gives an empty string.
std::string times(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// The two lengths lie on either side of the limit for blanks in a table row: 63 in a row pass, 64
// cut the text where the blanks begin.
const std::string kSpaces63(63, ' ');
const std::string kSpaces64(64, ' ');

// Many cases come in pairs around a limit. In ordinary text a segment of 12 characters is cut at
// its second appearance, while one of 11 may repeat. Inside a fenced block only neighbouring lines
// count: a line of three characters is cut at its fourth time in a row, one of two never. A
// 13-character table row is cut at its third time in a row, and a 14-character row at its fourth
// time anywhere. A change to one of these limits must move both halves of its pair.
std::vector<Case> cases() {
  return {
      // Nothing to compare.
      uncut("empty", ""),
      uncut("no segment end", "Hello there Hello there Hello there"),
      uncut("no repeated segment", "Alpha beta gamma delta.\nEpsilon zeta eta theta.\n"),

      // Ordinary sentences and lines.
      cutAfter("twelve characters repeat", "Hello there. ", "Hello there. "),
      uncut("eleven characters may repeat", "Hello ther. Hello ther. Hello ther. "),
      cutAfter("repeat anywhere later", "The cat sat on the mat. Dogs bark at night. ",
               "The cat sat on the mat. "),
      cutAfter("letter case ignored", "Hello There. ", "hELLO tHERE. "),
      cutAfter("exclamation and question", "Are you there? Yes I am here! ", "Are you there? "),
      cutAfter("line feed ends a segment", "A line without a stop\n", "A line without a stop\n"),
      cutAfter("stop as the last character", "Visit example.com today! ",
               "Visit example.com today!"),
      uncut("stop inside a word", "Visit example.com today!Visit example.com today!"),
      uncut("last piece never evaluated", "Hello there. Hello there"),
      cutAfter("cut skips spaces and line feeds", "Hello there.\n\n  ", "Hello there. "),
      cutAfter("cut does not skip a tab", "Hello there.\n", "\tHello there.\n"),
      cutAfter("white space trimmed from keys", "A line without a stop\n",
               "\tA line without a stop \t\n"),

      // Fenced blocks.
      cutAfter("fourth identical line in a block", "```\nx = 1\nx = 1\nx = 1\n", "x = 1\n"),
      uncut("third identical line in a block", "```\nx = 1\nx = 1\nx = 1\n```\nDone.\n"),
      cutAfter("three characters repeat in a block", "```\nabc\nabc\nabc\n", "abc\n"),
      uncut("two characters repeat freely", "```\nab\nab\nab\nab\nab\n```\n"),
      uncut("closing braces never cut", "```\n" + times("}\n", 9) + "```\n"),
      uncut("blank line restarts the count", "```\nx = 1\nx = 1\nx = 1\n\nx = 1\nx = 1\n```\n"),
      // The blank line leaves the last line as the one to compare with.
      cutAfter("count after a blank line", "```\nx = 1\nx = 1\nx = 1\n\nx = 1\nx = 1\n", "x = 1\n"),
      uncut("no sentences in a block", "```\nprint('Hello there. Hello there. ')\n```\n"),
      uncut("lines repeat apart in a block",
            "```\nlet total = 0\nother()\nlet total = 0\nother()\n```\n"),
      uncut("indented fence opens a block", "  ```\nHello there. Hello there.\n"),
      cutAfter("block closes", "```\ncode\n```\nHello there. ", "Hello there. "),
      cutAfter("fence that opens and closes", "```inline```\nHello there. ", "Hello there. "),
      uncut("no sentences on a fence line", "```inline``` Hello there. Hello there. "),
      uncut("four backticks open a block", "````\nHello there. Hello there.\n"),
      cutAfter("two backticks are no fence", "``\nHello there. ", "Hello there. "),

      // Table rows.
      cutAfter("third identical row in a row", "| a | b | c |\n| a | b | c |\n", "| a | b | c |\n"),
      uncut("second identical row in a row", "| a | b | c |\n| a | b | c |\n\n"),
      uncut("short rows repeat in a row", "|a\n|a\n|a\n|a\n"),
      cutAfter("fourth long row anywhere",
               "| apples | 3 |\n| pears | 4 |\n| apples | 3 |\n| figs | 5 |\n| apples | 3 |\n"
               "| kiwis | 6 |\n",
               "| apples | 3 |\n"),
      uncut("eleven character rows counted nowhere",
            "| ab | 12 |\n| cd | 34 |\n| ab | 12 |\n| cd | 34 |\n| ab | 12 |\n| cd | 34 |\n"
            "| ab | 12 |\n"),
      uncut("header row exempt",
            "| Name | Count |\n|---|---|\n| Name | Count |\n| a | 1 |\n| Name | Count |\n"
            "| b | 2 |\n| Name | Count |\n| c | 3 |\n| Name | Count |\n"),
      cutAfter("header row three times in a row",
               "| Name | Count |\n|---|---|\n| Name | Count |\n| Name | Count |\n",
               "| Name | Count |\n"),
      uncut("sentences are not split in a row", "| Hello there. Hello there. |\n"),
      cutAfter("64 blanks in a row", "| a", kSpaces64 + "| b |\n"),
      uncut("63 blanks in a row", "| a" + kSpaces63 + "| b |\n"),
      cutAfter("tabs are blanks", "| a", " \t" + std::string(62, ' ') + "|\n"),
      cutAfter("64 leading blanks before a bar", "Intro\n", kSpaces64 + "| a |\n"),
      uncut("63 leading blanks before a bar", "Intro\n" + kSpaces63 + "| a |\n"),
      uncut("64 blanks outside a table", "Intro" + kSpaces64 + "text\n" + kSpaces64 + "\n"),
      uncut("64 blanks in a row inside a block", "```\n| a" + kSpaces64 + "| b |\n"),
      cutAfter("rows inside a block follow the block rule", "```\n| a |\n| a |\n| a |\n",
               "| a |\n"),

      // Characters are grapheme clusters.
      {"combining mark is one character", "Cafe\u0301 au lait. Cafe\u0301 au lait. ", 14},
      uncut("eleven characters with a combining mark", "Cafe\u0301 au la. Cafe\u0301 au la. "),
      {"emoji sequence is one character",
       "\U0001F468\u200D\U0001F469\u200D\U0001F467 family time! "
       "\U0001F468\u200D\U0001F469\u200D\U0001F467 family time! ",
       15},
      uncut("eleven characters with skin tones",
            "\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD abc xyz. "
            "\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD abc xyz. "),
      {"twelve characters with skin tones",
       "\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD abcd xyz. "
       "\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD abcd xyz. ",
       13},
      {"full case mapping",
       "\u039F\u0394\u03A5\u03A3\u03A3\u0395\u03A5\u03A3 \u0393\u03A5\u03A1"
       "\u0399\u0396\u0395\u0399. \u03BF\u03B4\u03C5\u03C3\u03C3\u03B5\u03C5\u03C2 \u03B3\u03C5"
       "\u03C1\u03B9\u03B6\u03B5\u03B9. ",
       18},
      {"CR LF is one character", "Hi\r\nthere. Hello there, you. Hello there, you. ", 28},
      uncut("CR LF is no line feed", "Hello there.\r\nHello there.\r\n"),
      uncut("CR LF is no blank", "| a" + times("\r\n", 64) + "|\n"),
      {"invalid bytes read as replacement characters",
       "\xff\xfe Hello there. \xff\xfe Hello there. ", 16},
  };
}

TEST(RepeatCut, Rules) {
  for (const Case& c : cases()) {
    // EXPECT rather than ASSERT, so one broken rule does not hide the cases after it.
    EXPECT_EQ(repeatCut(c.text), c.cut) << c.name;
  }
}

// Reading through small windows must not change any answer.
TEST(RepeatCut, WindowsDoNotChangeTheAnswer) {
  std::string book;
  // The added line feed closes the last piece of each text, so a text that stopped in the middle
  // of a line becomes a full segment in the book.
  for (const Case& c : cases()) book += c.text + "\n";
  for (const Case& c : cases()) {
    // Even 7 is less than the 12 characters of "Hello there.", so the shortest sentence that
    // counts does not fit in one window.
    for (const size_t window : {1, 7, 32}) {
      // Compared with the default reading and not with c.cut: the Rules test already fixes the
      // right answer, so a failure here points at the windows.
      EXPECT_EQ(detail::repeatCut(c.text, window), repeatCut(c.text)) << c.name << " " << window;
    }
  }
  for (const size_t window : {1, 5, 64, 4096}) {
    EXPECT_EQ(detail::repeatCut(book, window), repeatCut(book)) << window;
  }
}

// Pieces of text where characters are made of several code points, or
// where ICU reads bytes its own way.
const std::vector<std::string> kTricky = {
    "a",
    "Z",
    " ",
    "\t",
    "\n",
    "\r",
    "\r\n",
    ".",
    "|",
    "`",
    "x.",
    "\x01",
    "\x7f",
    "\u0301",                      // combining acute
    "e\u0301",                     // e + combining acute
    "\u200d",                      // zero-width joiner
    "\U0001F468\u200d\U0001F469",  // man ZWJ woman
    "\U0001F600",
    "\U0001F44D\U0001F3FD",  // emoji, with a skin tone
    "\U0001F1E9\U0001F1EA",  // a flag: two regional indicators
    "\U0001F1E9",            // a lone regional indicator
    "\u1100\u1161\u11A8",
    "\uAC00",
    "\u11A8",  // Hangul jamo and a syllable
    "\u0915\u094D\u0937",
    "\u0915\u093F",  // Devanagari conjunct, vowel sign
    "\u0600",
    "\u0E33",  // a prepended mark, a spacing mark
    "\u00e9",
    "\u6771",
    "\ufffd",
    "\ufeff",
    "\u2028",
    "\xff",
    "\xc3",
    "\xe2\x82",
    "\xf0\x9f\x98",
    "\xed\xa0\x80",
    "\xc0\xaf",
    "\x80"};

// The ASCII and certain-boundary shortcuts must find every boundary ICU
// finds, and nothing else.
TEST(RepeatCut, CharactersAgreeWithIcuAlone) {
  // The standard fixes the sequence of mt19937 for a given seed, so the round number in a failure
  // message is enough to find the same text again.
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Counts down to 0 inclusive, so a draw of 0 gives one piece and a draw of 11 gives twelve;
    // the text is never empty. n has to be signed for the loop to end.
    for (int n = static_cast<int>(random() % 12); n >= 0; --n)
      text += kTricky[random() % kTricky.size()];
    // The second argument set to true asks ICU for every boundary, which makes that side the
    // reference.
    ASSERT_EQ(detail::characterEnds(text, false), detail::characterEnds(text, true)) << round;
  }
}

// And the answers agree on texts that repeat, with tricky characters in
// and around the repeats.
TEST(RepeatCut, AnswersAgreeWithIcuAlone) {
  std::mt19937 random(11);
  // The greeting has 20 characters up to its stop, enough to be cut when it repeats in ordinary
  // text. The fence switches the block rules on and off around the other lines.
  const std::vector<std::string> lines = {
      "Hello there, friend. ", "| a | b |\n", "```\n", "x = 1\n", "|---|---|\n", "\n"};
  size_t cuts = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int n = static_cast<int>(random() % 20); n >= 0; --n) {
      // About half of the pieces are whole lines from a list of six, which makes repeats frequent;
      // purely random characters would seldom form one.
      text += random() % 2 ? lines[random() % lines.size()] : kTricky[random() % kTricky.size()];
    }
    // The reference answer: a window far larger than these texts, so that no edge falls inside
    // them, and ICU alone for the boundaries.
    const auto cut = detail::repeatCut(text, 1 << 30, true);
    cuts += cut.has_value();
    ASSERT_EQ(repeatCut(text), cut) << round;
    // 16 is less than the 21 characters of the greeting line, so segments cross window edges here
    // while the shortcuts are in use.
    ASSERT_EQ(detail::repeatCut(text, 16), cut) << round;
  }
  EXPECT_GT(cuts, 100u);  // the comparison saw texts that repeat
}

}  // namespace
}  // namespace qx::llm
