// ZelBookingApproval with the desktop's real services on private buses: the
// fingerprint reader (fprintd) and the keyring that holds the payment key.

#include <gtest/gtest.h>

#include <future>

#include "booking-approval/Approval.hpp"
#include "booking-approval/tests/ProgramHarness.hpp"
#include "platform/testing/OwnerServices.hpp"
#include "support/Json.hpp"

namespace zel::approval::testing {
namespace {

using qx::platform::testing::OwnerServices;
using qx::support::Json;
using qx::support::parseJson;

constexpr std::string_view kRefusal = R"({"ok":false,"reason":"denied-or-unavailable"})";
const std::string kFinger = "right-index-finger";

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The exact-action envelope for `canonical`, expiring in a minute.
Json envelope(const std::string& canonical) {
  return Json{{"canonical", canonical},
              {"digest", sha(canonical)},
              {"expiresAt", nowMs() + 60000},
              {"nonce", std::string(64, '7')},
              {"runId", "demo-run-0001"}};
}

const std::string kBooking =
    R"({"action":"book","currency":"USD","dueNowMinor":0,"merchant":"Hotel Verde",)"
    R"("origin":"https://book.example.com/room/7","pageFingerprint":"demo","totalMinor":12345})";
const std::string kPayment =
    R"({"action":"book","currency":"USD","dueNowMinor":12345,"merchant":"Hotel Verde",)"
    R"("origin":"https://book.example.com/room/7","pageFingerprint":"demo",)"
    R"("pay":{"rail":"token","site":"book.example.com"},"totalMinor":12345})";

class ApprovalWithOwnerServices : public ProgramHarness {
 protected:
  void SetUp() override {
    ProgramHarness::SetUp();
    services_ =
        std::make_unique<OwnerServices>(OwnerServices::Options().withKeyring().withFprintd());
    services_->enroll(kFinger, "p1");
  }
  void TearDown() override {
    services_.reset();
    ProgramHarness::TearDown();
  }

  // Runs the program while the reader is given `finger` ("p1": the enrolled
  // one) once the program has claimed it; nullopt: no finger at all.
  qx::support::ProcessResult runWithFinger(const std::string& command, const Json& input,
                                           const std::optional<std::string>& finger) {
    qx::support::ProcessOptions options;
    options.path = kApprovalProgram;
    options.args = {command};
    options.environment = environment();
    for (const auto& line : services_->environment()) options.environment->push_back(line);
    options.input = input.dump();
    options.timeLimit = std::chrono::seconds(60);
    options.newSession = true;
    std::future<void> reader;
    if (finger) {
      reader = std::async(std::launch::async, [&] { services_->reader("SCAN " + *finger); });
    }
    auto result = qx::support::runProcess(options);
    if (reader.valid()) reader.get();
    return result;
  }

  std::unique_ptr<OwnerServices> services_;
};

TEST_F(ApprovalWithOwnerServices, ApproveSignsWithAMatchAndRefusesWithout) {
  const auto check = runWithFinger("check", Json::object(), std::nullopt);
  EXPECT_EQ(parseJson(check.out)["touchIdAvailable"], true);

  const Json request = envelope(kBooking);
  const auto approved = runWithFinger("approve", request, "p1");
  ASSERT_EQ(approved.status, 0) << approved.out;
  const Json answer = parseJson(approved.out);
  ASSERT_EQ(answer["ok"], true);

  Json verifyRequest = request;
  verifyRequest["token"] = answer["token"];
  expectAnswer(runWithFinger("verify", verifyRequest, std::nullopt), 0, R"({"ok":true})");

  expectAnswer(runWithFinger("approve", request, "p2"), 1, std::string(kRefusal));
}

TEST_F(ApprovalWithOwnerServices, PaymentKeyLivesInTheKeyringAndRefusesOnceAFingerIsAdded) {
  expectAnswer(runWithFinger("payKey", Json::object(), "p2"), 1, std::string(kRefusal));

  const auto enrolled = runWithFinger("payKey", Json::object(), "p1");
  ASSERT_EQ(enrolled.status, 0) << enrolled.out;
  const std::string publicKey = parseJson(enrolled.out)["publicKey"];
  // The sealed key is an item of the keyring; the file store only knows where.
  const Json items =
      services_->command("keyring find com.example.zel.zel.pay-approval payment-key");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["locked"], false);

  const Json request = envelope(kPayment);
  const auto paid = runWithFinger("approve", request, "p1");
  ASSERT_EQ(paid.status, 0) << paid.out;
  const Json token = parseJson(paid.out)["token"];
  EXPECT_EQ(token["publicKey"], publicKey);
  Json verifyRequest = request;
  verifyRequest["token"] = token;
  expectAnswer(runWithFinger("verify", verifyRequest, std::nullopt), 0, R"({"ok":true})");

  // Another finger changes the enrolment the key was sealed to.
  services_->enroll("left-index-finger", "p3");
  expectAnswer(runWithFinger("approve", envelope(kPayment), "p1"), 1, std::string(kRefusal));
  // An ordinary approval still works with the same finger.
  EXPECT_EQ(runWithFinger("approve", envelope(kBooking), "p1").status, 0);
}

TEST_F(ApprovalWithOwnerServices, ALockedKeyringRefusesThePaymentKeyInsteadOfMakingAnother) {
  ASSERT_EQ(runWithFinger("payKey", Json::object(), "p1").status, 0);
  services_->command("keyring lock");
  expectAnswer(runWithFinger("payKey", Json::object(), "p1"), 1, std::string(kRefusal));
  EXPECT_EQ(services_->command("keyring find com.example.zel.zel.pay-approval payment-key").size(),
            1u);
}

}  // namespace
}  // namespace zel::approval::testing
