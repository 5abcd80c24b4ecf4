// The strict parser against its rules written out over nlohmann's own
// parser: both refuse a text, or both give the same value.
// max_len: 65536
#include <cstdint>
#include <cstdlib>

#include "support/Json.hpp"
#include "support/testing/ReferenceJson.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qx::support::Json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<Json> expected = qx::support::testing::referenceParse(text);
  std::optional<Json> actual;
  try {
    actual = qx::support::parseJson(text);
  } catch (const Json::parse_error&) {
  }
  if (actual.has_value() != expected.has_value()) std::abort();
  if (actual && (*actual != *expected ||
                 qx::support::writeJson(*actual) != qx::support::writeJson(*expected))) {
    std::abort();
  }
  return 0;
}
