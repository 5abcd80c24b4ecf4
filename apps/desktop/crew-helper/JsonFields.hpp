#pragma once

#include <cstdint>
#include <optional>

#include "support/Json.hpp"

// Typed reads of JSON values as the frames and files of the helper define
// them. Each answers nothing when the value has another type or is out of
// range; none converts silently.
namespace qx::helper {

// A JSON integer that fits in 32 signed bits.
std::optional<int32_t> int32Integer(const support::Json& value);

// A JSON integer from 0 to 2^64-1.
std::optional<uint64_t> uint64Integer(const support::Json& value);

// Any JSON number whose value is a whole number from 0 to 2^64-1 (so 7 and
// 7.0 both read as 7; -1 and 7.5 read as nothing).
std::optional<uint64_t> uint64Number(const support::Json& value);

}  // namespace qx::helper
