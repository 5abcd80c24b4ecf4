/*
 * Reads the fields of a JSON request in two manners that share one lookup. Typed reads go through
 * member and answer nothing when the JSON type differs. Converted reads go through convertible,
 * which settles absent, null and unconvertible values first, so that the conversions after it meet
 * a boolean, a number or a string. Strings are then read by their beginning, once as a number and
 * once as a truth value, by separate rules that can disagree. Pointers handed out point into the
 * request, which must outlive them.
 */
#include "crew-helper/native/Fields.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace qx::native::field {

using support::Json;

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal number a string begins with (after white space): sign, digits,
// fraction, exponent. 0 when it begins with none.
double leadingNumber(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  const size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  }
  // Digits on both sides of the point count together, so ".5" and "5." are numbers while "-." and
  // "abc" read as 0.
  if (digits == 0) return 0;
  size_t end = i;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // The exponent is scanned with its own index and taken only when a digit follows: "2e3x" gives
    // 2000, but "3e+" keeps the end before the "e" and gives 3.
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && isDigit(text[j])) {
      while (j < text.size() && isDigit(text[j])) ++j;
      end = j;
    }
  }
  // strtod in the C locale this program never changes; the prefix is plain.
  const std::string prefix = text.substr(start, end - start);
  // A huge exponent such as "1e999" comes back as infinity, so callers must handle values that are
  // not finite.
  return std::strtod(prefix.c_str(), nullptr);
}

bool leadingTruth(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i == text.size()) return false;
  const char c = text[i];
  // Zeros were skipped above, so "007" is true at the 7, while "0.5" stops at the point and is
  // false.
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Absent and null give nullptr; objects and lists throw.
const Json* convertible(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value || value->is_null()) return nullptr;
  if (value->is_object() || value->is_array() || value->is_binary()) throw NotConvertible(key);
  return value;
}

}  // namespace

const Json* member(const Json& object, const char* key) {
  // A value that is not an object reads as one without fields.
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const std::string* string(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

const Json* object(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value && value->is_object() ? value : nullptr;
}

const Json* list(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value && value->is_array() ? value : nullptr;
}

std::optional<double> number(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<double> toNumber(const Json& object, const char* key) {
  const Json* value = convertible(object, key);
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
  if (value->is_number()) return value->get<double>();
  return leadingNumber(value->get_ref<const std::string&>());
}

std::optional<int64_t> toInteger(const Json& object, const char* key) {
  const Json* value = convertible(object, key);
  if (!value) return std::nullopt;
  if (value->is_number_integer()) {
    if (value->is_number_unsigned()) {
      const uint64_t big = value->get<uint64_t>();
      // Clamped before the cast, since a value above the signed maximum has no int64_t equal.
      return big > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(big);
    }
    return value->get<int64_t>();
  }
  // Has a value here: convertible already ruled out absent and null for the same key.
  const std::optional<double> real = toNumber(object, key);
  // Whole part, saturated: a size that large never matches a file anyway.
  const double whole = std::trunc(*real);
  if (std::isnan(whole)) return 0;
  // Casting a double outside the int64_t range is undefined. The bound lies just under 2^63 (about
  // 9.22e18), so whatever passes both checks fits.
  if (whole >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (whole <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(whole);
}

std::optional<bool> toBool(const Json& object, const char* key) {
  const Json* value = convertible(object, key);
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  // A number is true unless zero, so the number 0.5 is true although the string "0.5" is false.
  if (value->is_number()) return value->get<double>() != 0;
  return leadingTruth(value->get_ref<const std::string&>());
}

bool isTrue(const Json& object, const char* key) { return toBool(object, key).value_or(false); }

}  // namespace qx::native::field
