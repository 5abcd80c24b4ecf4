#pragma once

// The acceptance rules of parseJson written out over nlohmann's own parser,
// independently of simdjson: tests and the differential fuzz target compare
// the two. nlohmann differs from the rules in three places, which this
// adds: a raw NUL byte ends its input early, any depth is allowed, and an
// integer literal just below -2^63 becomes the double -2^63 (the rules keep
// every integer outside the 64-bit range outside it).

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/Json.hpp"

namespace qx::support::testing {

class ReferenceBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(number_integer_t value) { return add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return add(Json(value)); }
  bool number_float(number_float_t value, const string_t& raw) {
    // A literal without fraction or exponent did not fit 64 bits.
    if (raw.find_first_of(".eE") == string_t::npos && value == -9223372036854775808.0) {
      value = std::nextafter(value, -HUGE_VAL);
    }
    return add(Json(value));
  }
  bool string(string_t& value) { return add(Json(value)); }
  bool binary(binary_t&) { return fail(); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& key) {
    key_ = key;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return fail();
  }

  bool failed() const { return failed_; }
  Json take() { return std::move(root_); }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  // Places a finished value in the open container, or as the root.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[key_];  // a repeated key: the last wins
    slot = std::move(value);
    return &slot;
  }
  bool add(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    if (open_.size() >= kMaxJsonDepth) return fail();
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Json*> open_;
  string_t key_;
  bool failed_ = false;
};

// The value parseJson should give for `text`, or nothing when it should
// refuse it.
inline std::optional<Json> referenceParse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  ReferenceBuilder builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const Json::exception&) {
    return std::nullopt;  // nlohmann throws for a number too large for a double
  }
  if (!ok || builder.failed()) return std::nullopt;
  return builder.take();
}

}  // namespace qx::support::testing
