/*
 * Checks the exact text CanonicalWriter produces for nested values and times, and that it refuses
 * a time that is not finite. Times are also read back through parseJson, which ties the writer to
 * the parser.
 */
#include "support/Canonical.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/Json.hpp"

namespace qx::support {
namespace {

TEST(CanonicalWriter, NestedObjectsAndArraysWithoutWhitespace) {
  CanonicalWriter w;
  w.beginObject();
  w.key("a");
  w.beginArray();
  w.beginObject();
  w.member("k", int64_t{-3});
  w.endObject();
  w.integer(7);
  w.beginArray();
  w.endArray();
  w.endArray();
  w.member("b", "x/\"y\"");
  w.member("c", 1.5);
  w.member("d", false);
  w.key("e");
  w.beginObject();
  w.endObject();
  w.endObject();
  // The writer places the commas itself, also after a nested container closes, and escapes the
  // quotes but not the slash.
  EXPECT_EQ(w.text(), R"({"a":[{"k":-3},7,[]],"b":"x/\"y\"","c":1.5,"d":false,"e":{}})");
}

TEST(CanonicalWriter, TimesAreShortestAndWholeValuesHaveNoPoint) {
  const std::pair<double, const char*> cases[] = {
      {1700000000.0, "1700000000"},
      {1700000000.25, "1700000000.25"},
      {0.0, "0"},
      {1e-7, "1e-07"},
      {123456789.123456, "123456789.123456"},
  };
  for (const auto& [value, text] : cases) {
    CanonicalWriter w;
    w.time(value);
    EXPECT_EQ(w.text(), text);
    // Exact equality is intended: the shortest text must still give back the same double.
    EXPECT_EQ(parseJson(w.text()).get<double>(), value);
  }
}

TEST(CanonicalWriter, NonFiniteTimeFails) {
  CanonicalWriter w;
  w.beginObject();
  // The key comes first so that the time stands where a value is allowed.
  w.key("at");
  EXPECT_THROW(w.time(NAN), std::domain_error);
}

}  // namespace
}  // namespace qx::support
