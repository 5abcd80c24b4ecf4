// ZelBookingApproval with the desktop's real services on private buses: the
// fingerprint reader (fprintd), the keyring that holds the payment key, a
// notification server, and a software TPM where a test asks for one.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "booking-approval/Approval.hpp"
#include "booking-approval/tests/ProgramHarness.hpp"
#include "platform/testing/OwnerServices.hpp"
#include "platform/testing/SoftwareTpm.hpp"
#include "support/Json.hpp"

namespace zel::approval::testing {
namespace {

using qx::platform::testing::OwnerServices;
using qx::support::Json;
using qx::support::parseJson;

constexpr std::string_view kRefusal = R"({"ok":false,"reason":"denied-or-unavailable"})";
const std::string kFinger = "right-index-finger";
const std::string kTouch = "Touch the fingerprint reader.";
const std::string kPayKeyService = "com.example.zel.zel.pay-approval";
// "QXT1" and "QXK1": the first bytes of a TPM key's item and a sealed one's.
const std::string kTpmItem = "51585431";
const std::string kSealedItem = "51584b31";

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
    R"({"action":"book","currency":"USD","dueNowMinor":987654,"merchant":"Hotel Verde",)"
    R"("origin":"https://book.example.com/room/7","pageFingerprint":"demo",)"
    R"("pay":{"rail":"token","site":"book.example.com"},"totalMinor":987654})";
const std::string kCredentialFill = R"({"action":"credential-fill","field":"password"})";

class ApprovalWithOwnerServices : public ProgramHarness {
 protected:
  void start(OwnerServices::Options options) {
    services_ = std::make_unique<OwnerServices>(options.withFprintd());
    services_->enroll(kFinger, "p1");
  }
  void TearDown() override {
    services_.reset();
    ProgramHarness::TearDown();
  }

  // The services' variables, and the TPM's when there is one.
  std::vector<std::string> extra() const {
    std::vector<std::string> env = services_->environment();
    if (tpm_) env.push_back("QX_TPM_TCTI=" + tpm_->tcti());
    return env;
  }

  // Runs the program without a terminal while the reader is given `finger`
  // ("p1": the enrolled one) once the program has claimed it; nullopt: no
  // finger at all.
  qx::support::ProcessResult runWithFinger(const std::string& command, const Json& input,
                                           const std::optional<std::string>& finger) {
    qx::support::ProcessOptions options;
    options.path = kApprovalProgram;
    options.args = {command};
    options.environment = environment();
    for (const auto& line : extra()) setVariable(*options.environment, line);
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

  // The calls made on the reader once the last one is `last`.
  std::vector<std::string> readerCallsEndingWith(const std::string& last) {
    std::vector<std::string> calls;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      calls = services_->command("fprint calls").get<std::vector<std::string>>();
      if (!calls.empty() && calls.back() == last) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return calls;
  }

  // The payment key items of the keyring, as hexadecimal text.
  std::vector<std::string> payKeyItems() {
    std::vector<std::string> found;
    for (const Json& item : services_->command("keyring find " + kPayKeyService + " payment-key")) {
      found.push_back(item["secret"].is_string() ? item["secret"].get<std::string>() : "locked");
    }
    return found;
  }

  std::string enrolPayKey() {
    const auto enrolled = runWithFinger("payKey", Json::object(), "p1");
    EXPECT_EQ(enrolled.status, 0) << enrolled.out;
    EXPECT_EQ(enrolled.err, "");
    return parseJson(enrolled.out)["publicKey"];
  }

  // A payment approved with the enrolled finger and verified; its key.
  std::string payAndVerify() {
    const Json request = envelope(kPayment);
    const auto paid = runWithFinger("approve", request, "p1");
    EXPECT_EQ(paid.status, 0) << paid.out;
    const Json token = parseJson(paid.out)["token"];
    Json verifyRequest = request;
    verifyRequest["token"] = token;
    expectAnswer(runWithFinger("verify", verifyRequest, std::nullopt), 0, R"({"ok":true})");
    return token["publicKey"];
  }

  std::unique_ptr<OwnerServices> services_;
  std::unique_ptr<qx::platform::testing::SoftwareTpm> tpm_;
};

TEST_F(ApprovalWithOwnerServices, ApproveSignsWithAMatchAndRefusesWithout) {
  start(OwnerServices::Options().withKeyring().withNotifications({"actions", "body"}));
  const auto check = runWithFinger("check", Json::object(), std::nullopt);
  EXPECT_EQ(parseJson(check.out)["touchIdAvailable"], true);

  const Json request = envelope(kBooking);
  const auto approved = runWithFinger("approve", request, "p1");
  ASSERT_EQ(approved.status, 0) << approved.out;
  const Json answer = parseJson(approved.out);
  ASSERT_EQ(answer["ok"], true);
  // With no terminal, the owner read the reason in a notice.
  bool noticed = false;
  for (const Json& call : services_->command("notify calls")) {
    noticed |= call["method"] == "Notify" && call["args"][3] == kTouch &&
               call["args"][4] == "book Hotel Verde for $123.45 on book.example.com";
  }
  EXPECT_TRUE(noticed);

  Json verifyRequest = request;
  verifyRequest["token"] = answer["token"];
  expectAnswer(runWithFinger("verify", verifyRequest, std::nullopt), 0, R"({"ok":true})");

  expectAnswer(runWithFinger("approve", request, "p2"), 1, std::string(kRefusal));
}

// A touch the owner meant for another prompt approves nothing: with no
// terminal and no notification server the reason is shown nowhere, and the
// reader is never asked to verify.
TEST_F(ApprovalWithOwnerServices, AnActionShownNowhereStartsNoVerification) {
  start(OwnerServices::Options().withKeyring());
  expectAnswer(runWithFinger("approve", envelope(kBooking), std::nullopt), 1,
               std::string(kRefusal));
  const auto calls = readerCallsEndingWith("Release");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Claim"), calls.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "VerifyStart"), calls.end())
      << qx::support::Json(calls).dump();
}

TEST_F(ApprovalWithOwnerServices, ThePaymentKeyIsEnrolledOnlyWhereTheOwnerReadsWhy) {
  start(OwnerServices::Options().withKeyring());
  expectAnswer(runWithFinger("payKey", Json::object(), std::nullopt), 1, std::string(kRefusal));
  EXPECT_TRUE(payKeyItems().empty());
  const TerminalRun run =
      runAtTerminal({"payKey"}, "{}", {callAfter(kTouch, [this] { services_->reader("SCAN p1"); })},
                    extra());
  EXPECT_NE(run.screen.find("let Zel pay only with your Touch ID on this Mac\n" + kTouch),
            std::string::npos)
      << run.screen;
  EXPECT_EQ(run.result.status, 0) << run.result.out;
  EXPECT_EQ(payKeyItems().size(), 1u);
}

TEST_F(ApprovalWithOwnerServices, StoppingWhileTheReaderWaitsIsTheRefusalAndReleasesIt) {
  start(OwnerServices::Options().withKeyring());
  // Each ending comes once the reader waits for a finger.
  const struct {
    const char* name;
    TerminalStep step;
  } endings[] = {
      {"Ctrl-C", typeAfter("", "\x03")},
      {"SIGTERM", signalAfter("", SIGTERM)},
      {"SIGHUP", signalAfter("", SIGHUP)},
      {"the terminal closed", closeAfter("")},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    const size_t before = services_->command("fprint calls").size();
    const TerminalStep waiting = callAfter(kTouch, [&] {
      const auto calls = readerCallsEndingWith("VerifyStart");
      ASSERT_GT(calls.size(), before);
    });
    const TerminalRun run =
        runAtTerminal({"approve"}, envelope(kBooking).dump(), {waiting, ending.step}, extra());
    EXPECT_NE(run.screen.find("book Hotel Verde for $123.45 on book.example.com\n" + kTouch),
              std::string::npos)
        << run.screen;
    EXPECT_TRUE(run.result.exited) << "signal " << run.result.signal;
    expectAnswer(run.result, 1, std::string(kRefusal));
    // The reader was stopped and released by the program itself.
    const std::vector<std::string> calls = readerCallsEndingWith("Release");
    ASSERT_GE(calls.size(), before + 3);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              std::vector<std::string>({"VerifyStart", "VerifyStop", "Release"}));
  }
  // Then a touch at the terminal approves.
  const TerminalRun approved =
      runAtTerminal({"approve"}, envelope(kBooking).dump(),
                    {callAfter(kTouch, [this] { services_->reader("SCAN p1"); })}, extra());
  EXPECT_EQ(approved.result.status, 0) << approved.result.out << approved.screen;
}

TEST_F(ApprovalWithOwnerServices, CtrlCAtTheReviewIsTheRefusalBeforeTheReader) {
  start(OwnerServices::Options().withKeyring());
  const TerminalRun run = runAtTerminal({"approve"}, envelope(kCredentialFill).dump(),
                                        {typeAfter(kPrompt, "\x03")}, extra());
  EXPECT_NE(run.screen.find("Approve one scoped credential fill"), std::string::npos);
  EXPECT_TRUE(run.result.exited) << "signal " << run.result.signal;
  expectAnswer(run.result, 1, std::string(kRefusal));
  const auto calls = services_->command("fprint calls").get<std::vector<std::string>>();
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "Claim"), calls.end());
}

TEST_F(ApprovalWithOwnerServices, PaymentKeyLivesInTheKeyringAndRefusesOnceAFingerIsAdded) {
  start(OwnerServices::Options().withKeyring().withNotifications({"actions", "body"}));
  expectAnswer(runWithFinger("payKey", Json::object(), "p2"), 1, std::string(kRefusal));

  const std::string publicKey = enrolPayKey();
  // The sealed key is an item of the keyring; the file store only knows where.
  const auto items = payKeyItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].substr(0, 8), kSealedItem);
  EXPECT_EQ(payAndVerify(), publicKey);

  // Another finger changes the enrolment the key was sealed to.
  services_->enroll("left-index-finger", "p3");
  expectAnswer(runWithFinger("approve", envelope(kPayment), "p1"), 1, std::string(kRefusal));
  // An ordinary approval still works with the same finger.
  EXPECT_EQ(runWithFinger("approve", envelope(kBooking), "p1").status, 0);
}

TEST_F(ApprovalWithOwnerServices, APaymentKeyTheOwnerRemovedIsMadeAgain) {
  start(OwnerServices::Options().withKeyring().withNotifications({"actions", "body"}));
  const std::string first = enrolPayKey();
  ASSERT_EQ(services_->command("keyring delete " + kPayKeyService + " payment-key"), 1);
  expectAnswer(runWithFinger("approve", envelope(kPayment), "p1"), 1, std::string(kRefusal));
  const std::string second = enrolPayKey();
  EXPECT_NE(second, first);
  EXPECT_EQ(payKeyItems().size(), 1u);
  EXPECT_EQ(payAndVerify(), second);
}

TEST_F(ApprovalWithOwnerServices, ALockedKeyringRefusesThePaymentKeyInsteadOfMakingAnother) {
  start(OwnerServices::Options().withKeyring().withNotifications({"actions", "body"}));
  enrolPayKey();
  services_->command("keyring lock");
  expectAnswer(runWithFinger("payKey", Json::object(), "p1"), 1, std::string(kRefusal));
  EXPECT_EQ(payKeyItems(), std::vector<std::string>({"locked"}));
}

TEST_F(ApprovalWithOwnerServices, WithATpmThePaymentKeyIsMadeAndUsedThere) {
  tpm_ = std::make_unique<qx::platform::testing::SoftwareTpm>();
  start(OwnerServices::Options().withKeyring().withNotifications({"actions", "body"}));
  const std::string first = enrolPayKey();
  auto items = payKeyItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].substr(0, 8), kTpmItem);
  EXPECT_EQ(payAndVerify(), first);
  EXPECT_EQ(enrolPayKey(), first);  // found again

  // Removed by the owner, it is made again, in the TPM.
  ASSERT_EQ(services_->command("keyring delete " + kPayKeyService + " payment-key"), 1);
  const std::string second = enrolPayKey();
  EXPECT_NE(second, first);
  items = payKeyItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].substr(0, 8), kTpmItem);
  EXPECT_EQ(payAndVerify(), second);
  EXPECT_EQ(tpm_->lockoutCounter(), 0u);
}

}  // namespace
}  // namespace zel::approval::testing
