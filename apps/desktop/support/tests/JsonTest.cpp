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

TEST(ParseJson, RejectsMalformedAndTrailingData) {
  EXPECT_THROW(parseJson("{"), Json::parse_error);
  EXPECT_THROW(parseJson("{} {}"), Json::parse_error);
  EXPECT_THROW(parseJson("\"\xff\""), Json::parse_error);
}

}  // namespace
}  // namespace qx::support
