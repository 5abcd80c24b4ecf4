/*
 * Checks which exact-action envelopes request() accepts, calling it directly with the clock as an
 * argument. Most cases start from one valid envelope and change a single member, so a refusal
 * points to that member's rule. The last part looks at the fields of an accepted envelope.
 */
#include <limits>

#include "booking-approval/tests/InProcess.hpp"

namespace zel::approval::testing {
namespace {

// Only Failure counts as a refusal; another exception escapes and fails the test.
bool accepted(const Json& input) {
  try {
    request(input, kNoon);
    return true;
  } catch (const Failure&) {
    return false;
  }
}

// The input is taken by value, so the shared valid envelope stays unchanged from case to case.
Json withMember(Json input, std::string_view key, Json value) {
  input[std::string(key)] = std::move(value);
  return input;
}

Json withoutMember(Json input, std::string_view key) {
  input.erase(std::string(key));
  return input;
}

// The envelope's rules beyond the boundaries the program tests show.
TEST(Envelope, ChecksEachMemberInTurn) {
  const Json valid = envelopeFor(bookAction(), kNoon + 60000);
  // 32000 bytes, counting a two-byte character as two.
  const std::string longest = "\"" + std::string(31997, 'x') + "\xC3\xA9";
  // The quote, 31997 letters and two bytes make 32000 above. One more letter gives 32001 bytes but
  // only 32000 characters, so a limit counted in characters would let it through.
  const std::string tooLong = "\"" + std::string(31998, 'x') + "\xC3\xA9";
  struct Case {
    const char* name;
    Json input;
    bool accepted;
  };
  // envelopeFor computes the digest from the text it is given, so the over-long text is refused
  // for its length and not for a wrong digest.
  const Case cases[] = {
      {"valid", valid, true},
      {"32000-byte canonical", envelopeFor(longest, kNoon + 60000), true},
      {"32001-byte canonical", envelopeFor(tooLong, kNoon + 60000), false},
      {"canonical not text", withMember(valid, p::kCanonical, Json::object()), false},
      {"digest of other bytes", withMember(valid, p::kDigest, qx::support::sha256Hex("x")), false},
      {"no digest", withoutMember(valid, p::kDigest), false},
      {"no expiry", withoutMember(valid, p::kExpiresAt), false},
      {"80-character run", envelopeFor(bookAction().dump(), kNoon + 60000, std::string(80, 'R')),
       true},
      {"81-character run", envelopeFor(bookAction().dump(), kNoon + 60000, std::string(81, 'R')),
       false},
      {"run with a line end", envelopeFor(bookAction().dump(), kNoon + 60000, kRunId + "\n"),
       false},
      {"run not text", withMember(valid, p::kRunId, 12345678), false},
      {"upper-case nonce",
       envelopeFor(bookAction().dump(), kNoon + 60000, kRunId, std::string(64, 'A')), false},
      {"63-character nonce",
       envelopeFor(bookAction().dump(), kNoon + 60000, kRunId, std::string(63, 'a')), false},
      {"expiry as text", withMember(valid, p::kExpiresAt, std::to_string(kNoon + 60000)), false},
      {"expiry as boolean", withMember(valid, p::kExpiresAt, true), false},
      {"expiry with a fraction", withMember(valid, p::kExpiresAt, double(kNoon) + 60000.5), true},
      {"expiry beyond 64 bits", withMember(valid, p::kExpiresAt, 1e30), false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepted(c.input), c.accepted) << c.name;

  // Expiry and clock at the ends of 64 bits: the distance between them is
  // computed without wrapping.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Clock {
    const char* name;
    int64_t expiresAt;
    int64_t now;
    bool accepted;
  };
  // In 64 bits kMax - kMin would wrap to -1 and kMax + 1 to kMin, so a distance far too long would
  // look like an expiry already past. The last case is 1000 ms apart and passes although both
  // values are negative.
  const Clock clocks[] = {
      {"latest expiry, earliest clock", kMax, kMin, false},
      {"latest expiry, clock just before", kMax, kMax - 1000, true},
      {"latest expiry, clock 1 ms before 1970", kMax, -1, false},
      {"earliest expiry, clock just before", kMin + 1000, kMin, true},
  };
  for (const auto& c : clocks) {
    // The helper of the same name always uses kNoon, so these cases call request() themselves with
    // their own clock.
    bool accepted = true;
    try {
      request(withMember(valid, p::kExpiresAt, c.expiresAt), c.now);
    } catch (const Failure&) {
      accepted = false;
    }
    EXPECT_EQ(accepted, c.accepted) << c.name;
  }

  const Envelope envelope = request(valid, kNoon);
  EXPECT_EQ(envelope.canonical, qx::support::writeJson(bookAction()));
  EXPECT_EQ(envelope.runId, kRunId);
  EXPECT_EQ(envelope.nonce, kNonce);
  EXPECT_EQ(envelope.expiresAt, kNoon + 60000);
}

}  // namespace
}  // namespace zel::approval::testing
