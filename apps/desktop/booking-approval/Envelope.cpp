/*
 * Turns untrusted JSON input into checked values, and throws Failure when a member is absent,
 * mistyped or out of range. `request` builds on the member and number helpers and hands back an
 * envelope whose canonical text matches its digest and whose expiry is near. The number helpers
 * return an empty optional instead of throwing, so each caller decides what a bad number means.
 */
#include <cmath>
#include <limits>

#include "booking-approval/Approval.hpp"
#include "booking-approval/Protocol.hpp"
#include "support/Crypto.hpp"

namespace zel::approval {

namespace p = protocol;

namespace {

bool isRunIdCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The whole text, not a line of it, must have the form.
template <typename Allowed>
bool consistsOf(const std::string& text, size_t min, size_t max, Allowed allowed) {
  if (text.size() < min || text.size() > max) return false;
  for (const char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

}  // namespace

// The result refers into `object`, which must outlive it. A value that is not an object has no
// members to find, so it fails in the same way as a missing key.
const Json& member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) throw Failure();
  return *found;
}

const std::string& stringMember(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  if (!value.is_string()) throw Failure();
  return value.get_ref<const std::string&>();
}

std::string sha(std::string_view data) { return qx::support::sha256Hex(data); }

Json parseObject(std::string_view text) {
  Json value;
  try {
    value = qx::support::parseJson(text);
  } catch (const std::exception&) {
    throw Failure();
  }
  if (!value.is_object()) throw Failure();
  return value;
}

// Drops a fraction toward zero, so 1.9 gives 1; `exactInteger` is for values where that would
// change the meaning.
std::optional<int64_t> int64Of(const Json& value) {
  // 2^63, exactly representable as a double.
  constexpr double kLimit = 9223372036854775808.0;
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<int64_t>();
    case Json::value_t::number_unsigned: {
      const uint64_t unsignedValue = value.get<uint64_t>();
      if (unsignedValue > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<int64_t>(unsignedValue);
    }
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      // The bounds differ because -2^63 fits in int64_t while 2^63 does not. Casting a double
      // outside the range, or NaN, would be undefined behaviour.
      if (!std::isfinite(number) || number >= kLimit || number < -kLimit) return std::nullopt;
      return static_cast<int64_t>(number);
    }
    default:
      return std::nullopt;
  }
}

// Accepts 2.0 as 2 but refuses 2.5. NaN differs from itself and is refused here, while infinity is
// left to `int64Of`.
std::optional<int64_t> exactInteger(const Json& value) {
  if (value.is_number_float() && std::trunc(value.get<double>()) != value.get<double>()) {
    return std::nullopt;
  }
  return int64Of(value);
}

std::optional<int64_t> difference(int64_t later, int64_t earlier) {
  int64_t result = 0;
  if (__builtin_sub_overflow(later, earlier, &result)) return std::nullopt;
  return result;
}

// The canonical text is hashed exactly as received and stays text in the envelope; callers parse
// it only after this check.
Envelope request(const Json& input, int64_t now) {
  Envelope envelope;
  envelope.canonical = stringMember(input, p::kCanonical);
  if (envelope.canonical.size() > p::kCanonicalLimit) throw Failure();
  if (stringMember(input, p::kDigest) != sha(envelope.canonical)) throw Failure();
  envelope.runId = stringMember(input, p::kRunId);
  if (!consistsOf(envelope.runId, p::kRunIdMin, p::kRunIdMax, isRunIdCharacter)) throw Failure();
  envelope.nonce = stringMember(input, p::kNonce);
  if (!consistsOf(envelope.nonce, p::kNonceLength, p::kNonceLength, isLowerHex)) throw Failure();
  const auto expiresAt = int64Of(member(input, p::kExpiresAt));
  if (!expiresAt) throw Failure();
  // Only during the last two minutes before expiry.
  const auto ahead = difference(*expiresAt, now);
  // With now at 1000000, an expiry of 1120000 is accepted, but 1120001 and 1000000 are refused. An
  // overflowing difference is refused too.
  if (!(now < *expiresAt) || !ahead || *ahead > p::kApprovalWindowMs) throw Failure();
  envelope.expiresAt = *expiresAt;
  return envelope;
}

}  // namespace zel::approval
