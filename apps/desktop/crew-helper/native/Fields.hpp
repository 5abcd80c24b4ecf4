#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/Json.hpp"

// Reading request fields. Two ways, as the request format defines them:
//
// - Typed reads (strings, objects, lists, window key numbers) answer nothing
//   when the field is absent or of another JSON type.
// - Converted reads (`prompt`, `manual`, `clickFirst`, `fx`, `fy`, `size`)
//   accept numbers, booleans and strings: a string reads as the number it
//   begins with (0 when it begins with none), and as true when it begins,
//   after white space, a sign and zeros, with Y, y, T, t or a digit 1 to 9.
//   Absent and null read as nothing. An object or a list cannot be converted:
//   the read throws NotConvertible, which ends the request.
namespace qx::native::field {

class NotConvertible : public std::runtime_error {
 public:
  explicit NotConvertible(const char* key)
      : std::runtime_error(std::string("request field cannot be converted: ") + key) {}
};

const support::Json* member(const support::Json& object, const char* key);

const std::string* string(const support::Json& object, const char* key);
const support::Json* object(const support::Json& object, const char* key);
const support::Json* list(const support::Json& object, const char* key);
std::optional<double> number(const support::Json& object, const char* key);

std::optional<double> toNumber(const support::Json& object, const char* key);
std::optional<int64_t> toInteger(const support::Json& object, const char* key);
std::optional<bool> toBool(const support::Json& object, const char* key);
// Absent reads as false.
bool isTrue(const support::Json& object, const char* key);

}  // namespace qx::native::field
