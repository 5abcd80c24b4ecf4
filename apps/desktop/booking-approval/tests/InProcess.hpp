#pragma once

// The approval commands run inside the test with fakes: Touch ID that
// passes, alerts answered from a script, a real key vault (which a test can
// make fail) over the secret store it is given, an in-memory calendar, and a
// clock the test sets.

#include <unistd.h>

#include <gtest/gtest.h>

#include "booking-approval/Approval.hpp"
#include "booking-approval/Protocol.hpp"
#include "platform/linux/OpenSslKeyVault.hpp"
#include "platform/testing/FakeCalendarStore.hpp"
#include "platform/testing/FakeOwnerAuth.hpp"
#include "platform/testing/FakeSurfaces.hpp"
#include "platform/testing/FaultyKeyVault.hpp"
#include "support/Crypto.hpp"

namespace zel::approval::testing {

namespace p = protocol;

// 2025-03-14T12:00:00Z.
inline constexpr int64_t kNoon = 1741953600000;
inline const std::string kRunId = "run-2025-03-14";
inline const std::string kNonce(64, 'a');

class InProcess {
 public:
  explicit InProcess(qx::platform::SecretStore& secrets) : keys(secrets) {}

  Answer runText(std::string_view command, const std::string& input) {
    return approval::run(
        command,
        [&](size_t limit, bool& truncated) {
          truncated = input.size() > limit;
          return input.substr(0, limit);
        },
        services);
  }
  Answer run(std::string_view command, const Json& input) { return runText(command, input.dump()); }

  qx::platform::testing::FakeOwnerAuth auth;
  qx::platform::testing::FakeSurfaces surfaces;
  qx::platform::OpenSslKeyVault keys;
  qx::platform::testing::FaultyKeyVault vault{keys};
  qx::platform::testing::FakeCalendarStore calendar;
  int64_t now = kNoon;
  Services services{
      auth, surfaces, vault, calendar, [this] { return now; }, static_cast<uint32_t>(::getuid())};
};

// An exact-action envelope for `action` (canonical text as given).
inline Json envelopeFor(const std::string& canonical, int64_t expiresAt,
                        const std::string& runId = kRunId, const std::string& nonce = kNonce) {
  return Json{{p::kCanonical, canonical},
              {p::kDigest, qx::support::sha256Hex(canonical)},
              {p::kRunId, runId},
              {p::kNonce, nonce},
              {p::kExpiresAt, expiresAt}};
}
inline Json envelopeFor(const Json& action, int64_t expiresAt) {
  return envelopeFor(qx::support::writeJson(action), expiresAt);
}

inline std::string decodeBase64(const Json& text) {
  qx::support::Bytes bytes;
  EXPECT_TRUE(qx::support::base64Decode(text.get<std::string>(), bytes)) << text;
  return std::string(bytes.begin(), bytes.end());
}

inline const std::string kRefusal = qx::support::writeJson(failureAnswer());

// Actions of each kind that pass their member checks.
inline Json bookAction() {
  return Json{{p::kAction, p::kBook},        {p::kTotalMinor, 12345},
              {p::kDueNowMinor, 0},          {p::kCurrency, p::kUsd},
              {p::kMerchant, "Hotel Verde"}, {p::kOrigin, "https://book.example.com/room?id=7"},
              {p::kPageFingerprint, "fp-1"}};
}
inline Json payingBookAction() {
  Json action = bookAction();
  action[p::kPay] = Json{{p::kRail, "token"}, {p::kSite, "pay.example.com"}, {p::kItem, "Room 7"}};
  return action;
}

}  // namespace zel::approval::testing
