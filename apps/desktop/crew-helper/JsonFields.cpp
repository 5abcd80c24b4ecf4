/*
 * Reads numbers out of JSON values by first asking how the parser stored them, then checking the
 * range, and only then casting. The library's integer test is also true for unsigned values, so
 * the unsigned case has to come first.
 */
#include "crew-helper/JsonFields.hpp"

#include <cmath>
#include <limits>

namespace qx::helper {

using support::Json;

std::optional<int32_t> int32Integer(const Json& value) {
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    // Compared while still 64 bits wide: 4294967295 is refused here, where a bare cast would make
    // it -1.
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    return static_cast<int32_t>(v);
  }
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<int32_t>(v);
  }
  return std::nullopt;
}

std::optional<uint64_t> uint64Integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<uint64_t> uint64Number(const Json& value) {
  if (!value.is_number_float()) return uint64Integer(value);
  const double v = value.get<double>();
  // 2^64 itself is the first double out of range.
  if (!(v >= 0) || v >= 18446744073709551616.0 || std::trunc(v) != v) return std::nullopt;
  return static_cast<uint64_t>(v);
}

}  // namespace qx::helper
