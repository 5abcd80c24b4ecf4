#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qx::support {

using Json = nlohmann::json;

// Parses one JSON text. Throws nlohmann::json::parse_error on malformed input
// (including invalid UTF-8); never accepts comments or trailing data.
Json parseJson(std::string_view text);

// Appends `text` as a JSON string literal: `"` and `\` escaped, control
// characters as \n \t \r \b \f or \u00XX, `/` and every other character as
// raw UTF-8. Bytes are copied as given; callers hand in valid UTF-8.
void appendJsonString(std::string& out, std::string_view text);

// Appends a floating point number with the fewest digits that read back to
// the same value: positional for magnitudes in [1e-4, 2^53) and zero (whole
// values without a decimal point), exponent form otherwise. Throws
// std::domain_error for NaN and infinities, which JSON cannot carry.
void appendJsonNumber(std::string& out, double value);

// Writes `value` compactly with object keys in ascending code-point order,
// `/` unescaped and non-ASCII as raw UTF-8: the form of every answer the
// programs print. Numbers follow appendJsonNumber.
std::string writeJson(const Json& value);

}  // namespace qx::support
