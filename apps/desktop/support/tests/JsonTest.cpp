/*
 * Pins down the JSON reader and writer by comparing them with fixed texts, with nlohmann's own
 * dump and with a reference parser. Writer tests fix key order, number spelling, string escaping
 * and independence from the call stack. Reader tests fix which texts are refused and which kind of
 * number each integer becomes. nested() builds the deep arrays that the depth, recursion and
 * random tests share. The last test feeds generated near-JSON to parseJson and referenceParse and
 * demands the same verdict and the same value.
 */
#include "support/Json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "support/testing/ReferenceJson.hpp"

namespace qx::support {
namespace {

TEST(WriteJson, SortsKeysCompactlyWithSlashesAndUnicodeRaw) {
  const Json value = parseJson(R"({"b":1,"a":{"z":"x/y","é":"ü"},"A":[true,null,"q\"\\"]})");
  // Keys come out in byte order, so "A" precedes "a" although the input lists "b" first. The slash
  // and the non-ASCII letters are copied through without escapes.
  EXPECT_EQ(writeJson(value), R"({"A":[true,null,"q\"\\"],"a":{"z":"x/y","é":"ü"},"b":1})");
}

TEST(WriteJson, NumbersInShortestRoundTripForm) {
  struct Case {
    Json value;
    const char* text;
  };
  // A whole double loses its fraction, so 1700000000.0 becomes plain digits and would read back as
  // an integer. The two small values fix where the exponent form begins: 0.0001 stays decimal,
  // 0.00001 does not.
  const Case cases[] = {
      {Json(1700000000.0), "1700000000"},
      {Json(0.1), "0.1"},
      {Json(-2.5), "-2.5"},
      {Json(int64_t{-42}), "-42"},
      {Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Json(1e300), "1e+300"},
      {Json(0.0001), "0.0001"},
      {Json(0.00001), "1e-05"},
  };
  for (const auto& c : cases) EXPECT_EQ(writeJson(c.value), c.text);
  // Whatever the form, it must read back to the same double.
  EXPECT_EQ(parseJson(writeJson(Json(0.1 + 0.2))).get<double>(), 0.1 + 0.2);
}

TEST(WriteJson, NonFiniteNumberFails) {
  // JSON has no spelling for infinity, so the writer must throw rather than put something else in
  // its place.
  EXPECT_THROW(writeJson(Json(std::numeric_limits<double>::infinity())), std::domain_error);
}

TEST(AppendJsonString, EscapesControlCharacters) {
  std::string out;
  appendJsonString(out, std::string("a\nb\tc\rd\be\ff\x01g\x1fh\x7f", 17));
  EXPECT_EQ(out, "\"a\\nb\\tc\\rd\\be\\ff\\u0001g\\u001fh\x7f\\u0000\"");
}

TEST(AppendJsonString, AgreesWithAReferenceEncoderAtEveryOffset) {
  // Specials at every position relative to the 8- and 16-byte scanning blocks.
  const std::string alphabet = std::string("ab\"\\\n\x01\x1f /\x7f") + std::string(1, '\0');
  uint32_t seed = 12345;
  // Lengths run from 0 to 69, so texts end at different places within a scanning block. As 70 and
  // 3 share no factor, every length meets both the plain and the mixed alphabet over the 2000
  // rounds.
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const size_t length = round % 70;
    for (size_t i = 0; i < length; ++i) {
      seed = seed * 1103515245 + 12345;
      // Every third round draws only 'a' and 'b', giving runs with nothing to escape. The shift
      // drops the generator's low bits, which repeat after very short periods.
      text.push_back(alphabet[(seed >> 16) % (round % 3 == 0 ? 2 : alphabet.size())]);
    }
    std::string out;
    appendJsonString(out, text);
    ASSERT_EQ(out, Json(text).dump()) << round;
  }
}

TEST(ParseJson, RejectsMalformedAndTrailingData) {
  EXPECT_THROW(parseJson("{"), Json::parse_error);
  EXPECT_THROW(parseJson("{} {}"), Json::parse_error);
  // The byte 0xff cannot occur in UTF-8, so a string holding it is refused even though its quotes
  // match.
  EXPECT_THROW(parseJson("\"\xff\""), Json::parse_error);
}

// Wraps inner in depth arrays: nested(2) is [[1]]. With a scalar inside, the container count
// equals depth; a container as inner adds its own levels.
std::string nested(size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ParseJson, StrictWhereTheLibraryIsLenient) {
  struct Case {
    // Held as std::string because two of the cases contain a real NUL, at which a C string would
    // end.
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      // A NUL byte ends nothing: the line is not JSON.
      {std::string(R"({"id":"z","method":"kill"})") + '\0' + "rest", false},
      {std::string(R"({"a":")") + '\0' + R"("})", false},
      {R"({"a":"\u0000"})", true},  // escaped, it is a character like any other
      // Numbers too large for a double are not read; integers outside 64
      // bits are (as doubles, see below).
      {"18446744073709551616", true},
      {"[" + std::string(400, '9') + "]", false},
      {"1e400", false},
      // Depth: 512 containers are fine, 513 are not, whatever their kind.
      {nested(kMaxJsonDepth), true},
      {nested(kMaxJsonDepth + 1), false},
      {std::string(kMaxJsonDepth - 1, '[') + R"({"a":1})" + std::string(kMaxJsonDepth - 1, ']'),
       true},
      {std::string(kMaxJsonDepth, '[') + R"({"a":1})" + std::string(kMaxJsonDepth, ']'), false},
      {"\xEF\xBB\xBF{}", true},
      {" \t\r\n{}\n", true},
      {"\f{}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    if (c.accepted) {
      // The message is cut to 40 characters because the depth cases run to over a thousand.
      EXPECT_NO_THROW(parseJson(c.text)) << c.text.substr(0, 40);
    } else {
      EXPECT_THROW(parseJson(c.text), Json::parse_error) << c.text.substr(0, 40);
    }
  }
}

TEST(ParseJson, LastRepeatedKeyWinsAndNumbersKeepTheirKind) {
  // The second "a" replaces the first completely, though one is a number and the other an object.
  const Json value = parseJson(R"({"a":1,"b":[-2,3.5],"a":{"c":true}})");
  EXPECT_EQ(writeJson(value), R"({"a":{"c":true},"b":[-2,3.5]})");
  EXPECT_TRUE(parseJson("7").is_number_unsigned());
  EXPECT_TRUE(parseJson("-7").is_number_integer());
  EXPECT_TRUE(parseJson("7.0").is_number_float());
}

TEST(ParseJson, IntegersOutside64BitsAreValidDoublesOutsideTheRange) {
  struct Case {
    std::string text;
    Json value;
  };
  // Doubles just beyond 2^63 are 2048 apart. -9223372036854776832 is -2^63 - 1024, exactly
  // halfway, and ties-to-even would take it to -2^63. The expected value is therefore the
  // neighbour further from zero, so the result cannot be mistaken for an integer inside the 64-bit
  // range.
  const Case cases[] = {
      {"-9223372036854775808", Json(std::numeric_limits<int64_t>::min())},
      {"18446744073709551615", Json(std::numeric_limits<uint64_t>::max())},
      {"18446744073709551616", Json(18446744073709551616.0)},
      {"123456789012345678901234567890", Json(123456789012345678901234567890.0)},
      {"-123456789012345678901234567890", Json(-123456789012345678901234567890.0)},
      // Would round to -2^63, a 64-bit integer: the next double down instead.
      {"-9223372036854775809", Json(std::nextafter(-9223372036854775808.0, -HUGE_VAL))},
      {"-9223372036854776832", Json(std::nextafter(-9223372036854775808.0, -HUGE_VAL))},
      // Written as doubles, they were doubles all along.
      {"-9223372036854775809.0", Json(-9223372036854775808.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Json parsed = parseJson(c.text);
    // The type needs its own check because nlohmann's == compares numbers across kinds: the
    // largest uint64_t converts to the double 2^64 and would equal it.
    EXPECT_EQ(parsed.type(), c.value.type());
    EXPECT_EQ(parsed, c.value);
  }
  // Only numbers change: the same digits in a string, a key or after an
  // escaped quote stay as they were, and the line around them is intact.
  const std::string big = "123456789012345678901234567890";
  // The text reads {"id":"n2","k\"BIG":[BIG,"\"BIG"],"m":-BIG}, with BIG for the 30 digits. Only
  // the two bare occurrences are numbers. The escaped quotes catch a scan that takes \" for the
  // end of a string and then treats the digits behind it as a number.
  const Json line = parseJson(R"({"id":"n2","k\")" + big + R"(":[)" + big + R"(,"\")" + big +
                              R"("],"m":-)" + big + "}");
  EXPECT_EQ(line["id"], "n2");
  EXPECT_EQ(line["k\"" + big], Json::array({Json(1.2345678901234568e29), Json("\"" + big)}));
  EXPECT_EQ(line["m"], -1.2345678901234568e29);
  // Another number error still refuses the whole text.
  EXPECT_THROW(parseJson("[" + big + ",01]"), Json::parse_error);
  // The oversized integer in front is acceptable as a double, but that must not excuse 1e400,
  // which no finite double can hold.
  EXPECT_THROW(parseJson("[" + big + ",1e400]"), Json::parse_error);
}

TEST(WriteJson, AnyDepthBuiltInCodeIsWrittenWithoutRecursion) {
  // Far deeper than a parsed value can be; a recursive writer would run out
  // of stack here.
  constexpr size_t kDepth = 200000;
  Json value = 1;
  // Each turn wraps the previous value in one more array. Moving it avoids copying the whole chain
  // built so far.
  for (size_t i = 0; i < kDepth; ++i) value = Json::array({std::move(value)});
  EXPECT_EQ(writeJson(value), nested(kDepth));
}

// Random texts near JSON, each judged by parseJson and by the rules written
// out over nlohmann's parser: both must refuse it, or both must give the
// same value.
TEST(ParseJson, AcceptsExactlyWhatTheReferenceAccepts) {
  // The fixed seed makes a failing round come back when the same build is run again.
  std::mt19937 random(2024);
  // Fragments that are valid, broken or on an edge: escaped surrogates without a partner,
  // malformed UTF-8, and integers around the 64-bit limits. -9223372036854776833 lies one past the
  // halfway point between two doubles, so it rounds away from -2^63 without help.
  const std::vector<std::string> pieces = {"{",
                                           "}",
                                           "[",
                                           "]",
                                           ",",
                                           ":",
                                           " ",
                                           "\n",
                                           "\r",
                                           "\t",
                                           "\f",
                                           "\"a\"",
                                           "\"b\"",
                                           "\"\\u00e9\"",
                                           "\"\\ud83d\\ude00\"",
                                           "\"\\ud800\"",
                                           "\"\\udc00\"",
                                           "\"\\x\"",
                                           "\"\x01\"",
                                           "\"\xc3\xa9\"",
                                           "\"\xed\xa0\x80\"",
                                           "\"\xc0\x80\"",
                                           "\"\xf4\x90\x80\x80\"",
                                           "\"\x7f\"",
                                           "0",
                                           "-0",
                                           "01",
                                           "1.",
                                           ".5",
                                           "1e5",
                                           "1E+2",
                                           "-1.5e-3",
                                           "1e400",
                                           "1e-400",
                                           "9223372036854775807",
                                           "9223372036854775808",
                                           "-9223372036854775808",
                                           "-9223372036854775809",
                                           "-9223372036854776833",
                                           "18446744073709551615",
                                           "18446744073709551616",
                                           "123456789012345678901234567890",
                                           "123456789012345678901234567890.5",
                                           "true",
                                           "false",
                                           "null",
                                           "tru",
                                           "nul",
                                           std::string(1, '\0'),
                                           "\xEF\xBB\xBF",
                                           "/",
                                           "\\"};
  const std::vector<std::string> values = {"1", "-2", "3.25", "\"s\"", "true", "null", "[]", "{}"};
  // A lambda cannot name itself, so it receives itself as self in order to recurse.
  auto generate = [&](auto& self, int depth) -> std::string {
    // Past depth 6 only the three leaf cases remain, which bounds the recursion. Above that, half
    // the draws are containers, with objects twice as likely as arrays because default takes both
    // 4 and 5.
    switch (random() % (depth > 6 ? 3 : 6)) {
      case 0:
        return values[random() % values.size()];
      case 1:
        return pieces[random() % pieces.size()];
      case 2:
        return "\"k" + std::to_string(random() % 3) + "\"";
      case 3: {
        std::string out = "[";
        for (int n = static_cast<int>(random() % 4); n > 0; --n) {
          out += self(self, depth + 1);
          if (n > 1) out += ",";
        }
        return out + "]";
      }
      default: {
        std::string out = "{";
        for (int n = static_cast<int>(random() % 4); n > 0; --n) {
          // With just three possible keys and up to three members, repeated keys turn up often and
          // exercise the last-one-wins rule.
          out += "\"k" + std::to_string(random() % 3) + "\":" + self(self, depth + 1);
          if (n > 1) out += ",";
        }
        return out + "}";
      }
    }
  };
  size_t accepted = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string text = generate(generate, 0);
    // Now and then a stray piece anywhere, or a deep wrapping.
    if (random() % 3 == 0)
      text.insert(random() % (text.size() + 1), pieces[random() % pieces.size()]);
    // Wraps in kMaxJsonDepth - 2 to kMaxJsonDepth + 1 arrays, straddling the limit. Containers
    // already in the text count too, so it can be crossed before the largest wrapping.
    if (random() % 50 == 0) text = nested(kMaxJsonDepth - 2 + random() % 4, text);
    const std::optional<Json> expected = testing::referenceParse(text);
    std::optional<Json> actual;
    // Only parse_error counts as a refusal; an exception of another type escapes and fails the
    // test.
    try {
      actual = parseJson(text);
    } catch (const Json::parse_error&) {
    }
    ASSERT_EQ(actual.has_value(), expected.has_value()) << text;
    if (actual) {
      ++accepted;
      ASSERT_EQ(writeJson(*actual), writeJson(*expected)) << text;
      ASSERT_EQ(*actual, *expected) << text;
    }
  }
  // Both sides of the comparison were exercised.
  EXPECT_GT(accepted, 3000u);
  // With 30000 rounds, the bounds demand that between a tenth and nine tenths are accepted. A
  // change to the generator that makes nearly every text valid or broken fails here.
  EXPECT_LT(accepted, 27000u);
}

}  // namespace
}  // namespace qx::support
