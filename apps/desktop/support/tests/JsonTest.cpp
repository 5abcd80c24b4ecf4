#include "support/Json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qx::support {
namespace {

TEST(WriteJson, SortsKeysCompactlyWithSlashesAndUnicodeRaw) {
  const Json value = parseJson(R"({"b":1,"a":{"z":"x/y","é":"ü"},"A":[true,null,"q\"\\"]})");
  EXPECT_EQ(writeJson(value),
            R"({"A":[true,null,"q\"\\"],"a":{"z":"x/y","é":"ü"},"b":1})");
}

TEST(WriteJson, NumbersInShortestRoundTripForm) {
  struct Case {
    Json value;
    const char* text;
  };
  const Case cases[] = {
      {Json(1700000000.0), "1700000000"}, {Json(0.1), "0.1"},     {Json(-2.5), "-2.5"},
      {Json(int64_t{-42}), "-42"},        {Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Json(1e300), "1e+300"}, {Json(0.0001), "0.0001"}, {Json(0.00001), "1e-05"},
  };
  for (const auto& c : cases) EXPECT_EQ(writeJson(c.value), c.text);
  // Whatever the form, it must read back to the same double.
  EXPECT_EQ(parseJson(writeJson(Json(0.1 + 0.2))).get<double>(), 0.1 + 0.2);
}

TEST(WriteJson, NonFiniteNumberFails) {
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
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const size_t length = round % 70;
    for (size_t i = 0; i < length; ++i) {
      seed = seed * 1103515245 + 12345;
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
  EXPECT_THROW(parseJson("\"\xff\""), Json::parse_error);
}

}  // namespace
}  // namespace qx::support
