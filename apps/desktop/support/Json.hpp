#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qx::support {

using Json = nlohmann::json;

// Objects and arrays nest at most this deep in any text the programs parse:
// far above any real message, and low enough that walking a parsed value
// recursively can never exhaust a thread's stack.
inline constexpr size_t kMaxJsonDepth = 512;

// Parses one JSON text strictly. Throws nlohmann::json::parse_error for
// anything that is not exactly one JSON value with optional white space
// around it: invalid UTF-8, a raw control character or NUL byte anywhere, a
// number too large for a double, nesting deeper than kMaxJsonDepth, comments
// or trailing data. A leading UTF-8 byte order mark is skipped. When an
// object repeats a key, the last value wins. Non-negative integers come back
// as unsigned numbers, negative ones as signed; numbers with a fraction or an
// exponent as doubles. An integer literal outside the 64-bit range (-2^63 to
// 2^64-1) is valid JSON and comes back as the nearest double outside that
// range (so -2^63-1 does not round to -2^63): whoever reads it as a 64-bit
// integer finds a number of the wrong kind, as a string would be.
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
// programs print. Numbers follow appendJsonNumber. Walks the value without
// recursion, so any depth is safe.
std::string writeJson(const Json& value);

}  // namespace qx::support
