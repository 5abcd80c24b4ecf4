#pragma once

// ZelBookingApproval: one owner decision per run. A command word, one JSON
// object on standard input, one JSON object on standard output (sorted keys,
// no line feed) and an exit status; every refusal gives the same answer.
//
// Only the calling thread runs this code. Platform replies (owner
// authentication, calendar access) may come on other threads; they are
// handed back to the waiting thread, which runs nothing else meanwhile.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/CalendarStore.hpp"
#include "platform/KeyVault.hpp"
#include "platform/OwnerAuth.hpp"
#include "platform/Surfaces.hpp"
#include "support/Json.hpp"

namespace zel::approval {

using qx::support::Json;

// Every refusal inside the program. It carries nothing: the answer never
// says which check failed.
class Failure : public std::exception {
 public:
  const char* what() const noexcept override { return "closed"; }
};

struct Services {
  qx::platform::OwnerAuth& auth;
  qx::platform::Surfaces& surfaces;
  qx::platform::KeyVault& vault;
  qx::platform::CalendarStore& calendar;
  std::function<int64_t()> now;  // milliseconds since 1970-01-01 UTC
  uint32_t owner;                // the real user id of the process
};

// The current time in whole milliseconds since 1970 (truncated).
int64_t nowMillis();

// ---- the program (Program.cpp) ----

struct Answer {
  std::string text;  // one JSON object, no line feed
  int status;        // 0 after success (and always for "check"), 1 after the refusal
};

// Reads standard input: at most `limit` bytes, `truncated` when more was there.
using InputReader = std::function<std::string(size_t limit, bool& truncated)>;

// Runs `command`. `readInput` is called once, by every command but "check".
Answer run(std::string_view command, const InputReader& readInput, Services& services);

// The refusal answer every failure ends in.
Json failureAnswer();

// ---- the exact-action envelope (Envelope.cpp) ----

struct Envelope {
  std::string canonical;
  std::string runId;
  std::string nonce;
  int64_t expiresAt;
};

// Checks the envelope of "approve" and "verify" at time `now` (ms).
Envelope request(const Json& input, int64_t now);

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string sha(std::string_view data);

// `text` parsed as a JSON object; Failure for anything else.
Json parseObject(std::string_view text);

// The member `key` of `object`; Failure when it is missing or, for
// stringMember, not a string.
const Json& member(const Json& object, std::string_view key);
const std::string& stringMember(const Json& object, std::string_view key);

// A JSON number read as a signed 64-bit integer (a fraction is dropped);
// nothing for other values and numbers out of range.
std::optional<int64_t> int64Of(const Json& value);
// A JSON number that is an exact integer within 64 bits; nothing otherwise.
std::optional<int64_t> exactInteger(const Json& value);

// later - earlier, or nothing when it does not fit in 64 bits: times come
// from the caller and may be anywhere in their range.
std::optional<int64_t> difference(int64_t later, int64_t earlier);

// ---- review and Touch ID (Review.cpp) ----

Json approve(const Json& input, Services& services);

// The review alert: true only when the owner pressed `approve`.
bool alert(qx::platform::Surfaces& surfaces, std::string_view title, std::string_view body,
           std::string_view approve);

// Whether the context can evaluate biometric owner authentication with Touch ID.
bool touchIdAvailable(qx::platform::AuthContext& context);

// Throws Failure unless the owner passed Touch ID for `reason` with `context`.
void authenticate(qx::platform::AuthContext& context, std::string_view reason);

// Starts an operation whose reply may come on any thread, and waits on this
// thread until it has come.
bool waitForReply(const std::function<void(std::function<void(bool)> reply)>& start);

// The Touch ID reason for an action whose members have been checked; shows
// the review alert first for "credential-fill". Failure on any rule broken.
std::string reasonFor(const Json& action, qx::platform::Surfaces& surfaces);

// The host of a URL, when it parses and has one.
std::optional<std::string> urlHost(std::string_view url);

// ---- tokens and the payment key (Tokens.cpp) ----

// The payment key's tag: the vendor prefix and ".zel.pay-approval".
std::string payKeyTag();

// Signs the token for an approved action and builds the "approve" answer.
Json signedToken(qx::platform::AuthContext& context, std::string_view kind, bool hasPay,
                 const Envelope& envelope, Services& services);

Json verify(const Json& input, Services& services);
Json payKey(const Json& input, Services& services);

// ---- the calendar (Calendar.cpp) ----

Json calendar(const Json& input, Services& services);

// An ISO 8601 internet date-time ("2025-03-14T19:00:00Z", "…T19:00:00-04:00")
// as seconds since 1970; nothing for any other form.
std::optional<int64_t> parseInternetDateTime(std::string_view text);

// ---- characters (grapheme clusters, as the owner sees them) ----

size_t characterCount(std::string_view text);
std::string characterPrefix(std::string_view text, size_t count);

}  // namespace zel::approval
