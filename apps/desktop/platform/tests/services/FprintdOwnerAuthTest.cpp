/*
 * Checks owner verification by fingerprint from the claim on the reader to the key it unlocks. A
 * test starts the services, enrols fingers, then evaluates a context while it tells the reader
 * what to scan; the reply arrives through a promise, and the context's outcome holds the pass and
 * a digest of the enrolled fingers. The list of calls made on the reader shows whether it was
 * released on each path tested for that. The last test hands such contexts to the key vault, which
 * ties the payment key to that digest.
 */
#include "platform/linux/FprintdOwnerAuth.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <thread>

#include "platform/linux/OpenSslKeyVault.hpp"
#include "platform/testing/FakeSecretStore.hpp"
#include "platform/testing/OwnerServices.hpp"

namespace qx::platform {
namespace {

using testing::OwnerServices;

// Longer than the 20 seconds a verification gets by default, so a verification that runs out of
// time still replies before the test gives up.
constexpr std::chrono::seconds kWait{30};
const std::string kFinger = "right-index-finger";

// Records what the owner was shown; with `nowhere`, shows it nowhere.
class RecordingPrompt : public VerificationPrompt {
 public:
  // An empty result means that the reason could not be shown; otherwise the caller gets the
  // function that takes it down again.
  std::optional<std::function<void()>> show(const std::string& reason) override {
    std::lock_guard lock(mutex_);
    if (nowhere) return std::nullopt;
    shown.push_back(reason);
    // Keeps a plain pointer to the prompt, so the prompt must outlive it; the fixture holds its
    // own reference for that.
    return std::function<void()>([this] {
      std::lock_guard lock(mutex_);
      ++hidden;
    });
  }
  std::mutex mutex_;
  bool nowhere = false;
  std::vector<std::string> shown;
  int hidden = 0;
};

// The real fprintd on a private system bus with a polkit stand-in; the
// virtual reader is told what the finger on it does.
class FprintdOwnerAuthTest : public ::testing::Test {
 protected:
  // The order matters: the services' addresses are exported before open, which has to find the
  // private bus, and the pipe exists before its read end is handed over as the stop signal.
  void start(bool withDevice, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    services_ = std::make_unique<OwnerServices>(OwnerServices::Options().withFprintd(withDevice));
    services_->exportToProcess();
    prompt_ = std::make_shared<RecordingPrompt>();
    ASSERT_EQ(::pipe(stop_), 0);
    auth_ = FprintdOwnerAuth::open({limit, prompt_, stop_[0]});
    ASSERT_NE(auth_, nullptr);
  }
  // The authenticator goes first, while its services still run and the stop pipe is open. A
  // descriptor is still -1 when start ended before making the pipe.
  void TearDown() override {
    auth_.reset();
    services_.reset();
    for (const int fd : stop_) {
      if (fd >= 0) ::close(fd);
    }
  }

  // The calls made on the reader once the last one is `last`.
  std::vector<std::string> callsEndingWith(const std::string& last) {
    std::vector<std::string> calls;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // Polls because the reader's calls may still be under way when the reply arrives. On a timeout
    // the last list is returned as it is, so the caller's comparison fails and prints it.
    while (std::chrono::steady_clock::now() < deadline) {
      calls = services_->command("fprint calls").get<std::vector<std::string>>();
      if (!calls.empty() && calls.back() == last) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return calls;
  }

  bool available() {
    // Starts as a value that neither answer gives, which proves that the call wrote it in both
    // cases.
    Biometry biometry = Biometry::kOther;
    const bool can = auth_->newContext()->canEvaluateBiometrics(biometry);
    EXPECT_EQ(biometry, can ? Biometry::kTouchID : Biometry::kNone);
    return can;
  }
  // One evaluation while the reader is given `instructions`, in order.
  bool evaluate(AuthContext& context, const std::vector<std::string>& instructions) {
    std::promise<bool> reply;
    std::future<bool> result = reply.get_future();
    context.evaluate("Approve Zel's exact $123.45 action for Hotel Verde",
                     [&reply](bool success) { reply.set_value(success); });
    // Sent only after evaluate was called, since the instructions are meant for the verification
    // under way.
    for (const auto& instruction : instructions) services_->reader(instruction);
    EXPECT_EQ(result.wait_for(kWait), std::future_status::ready);
    return result.get();
  }

  std::unique_ptr<OwnerServices> services_;
  std::shared_ptr<RecordingPrompt> prompt_;
  int stop_[2] = {-1, -1};
  std::unique_ptr<FprintdOwnerAuth> auth_;
};

TEST_F(FprintdOwnerAuthTest, NoReaderMeansNoBiometrics) {
  start(false);
  EXPECT_FALSE(available());
  auto context = auth_->newContext();
  EXPECT_FALSE(evaluate(*context, {}));
  // Without a reader the attempt fails before the owner is asked for anything.
  EXPECT_TRUE(prompt_->shown.empty());
}

TEST_F(FprintdOwnerAuthTest, AReaderWithoutEnrolledFingersMeansNoBiometrics) {
  start(true);
  EXPECT_FALSE(available());
  services_->enroll(kFinger, "p1");
  // The finger enrolled meanwhile is seen by a new context without opening the authenticator
  // again.
  EXPECT_TRUE(available());
}

TEST_F(FprintdOwnerAuthTest, OnlyAMatchPasses) {
  start(true);
  services_->enroll(kFinger, "p1");
  // The third case has two instructions: a bad read leaves the verification running, so the scan
  // after it decides. An unknown finger or a reader error ends it as failed.
  struct Case {
    const char* what;
    std::vector<std::string> reader;
    bool passes;
  } cases[] = {
      {"the enrolled finger", {"SCAN p1"}, true},
      {"another finger", {"SCAN p2"}, false},
      {"a bad read, then the enrolled finger", {"RETRY 0", "SCAN p1"}, true},
      {"a reader error", {"ERROR 0"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto context = auth_->newContext();
    const bool passed = evaluate(*context, c.reader);
    EXPECT_EQ(passed, c.passes);
    const AuthOutcome* outcome = outcomeOf(*context);
    ASSERT_NE(outcome, nullptr);
    EXPECT_EQ(outcome->passed(), c.passes);
    if (c.passes) {
      // A pass also records which fingers were enrolled, as a digest of their names; the payment
      // key is bound to this value.
      EXPECT_EQ(outcome->biometrySet(), enrolmentDigest({kFinger}));
    }
  }
  // Each verification showed its reason and took it away again.
  EXPECT_EQ(prompt_->shown.size(), std::size(cases));
  EXPECT_EQ(prompt_->hidden, static_cast<int>(std::size(cases)));
  EXPECT_EQ(prompt_->shown[0], "Approve Zel's exact $123.45 action for Hotel Verde");
}

TEST_F(FprintdOwnerAuthTest, NoFingerWithinTheLimitFailsAndReleasesTheReader) {
  // 300 ms with no instruction to the reader, so only the time limit can end the first
  // verification.
  start(true, std::chrono::milliseconds(300));
  services_->enroll(kFinger, "p1");
  auto context = auth_->newContext();
  EXPECT_FALSE(evaluate(*context, {}));
  // Released: the next verification can claim the reader.
  auto next = auth_->newContext();
  EXPECT_TRUE(evaluate(*next, {"SCAN p1"}));
}

TEST_F(FprintdOwnerAuthTest, AReasonShownNowhereStartsNoVerification) {
  start(true);
  services_->enroll(kFinger, "p1");
  prompt_->nowhere = true;
  auto context = auth_->newContext();
  std::promise<bool> reply;
  context->evaluate("pay $9,876.54 to Hotel Verde", [&reply](bool ok) { reply.set_value(ok); });
  auto result = reply.get_future();
  ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(result.get());
  // The reader is claimed and its fingers are listed before the reason is shown. With nowhere to
  // show it, VerifyStart must be absent, yet the claim is still given back.
  EXPECT_EQ(callsEndingWith("Release"),
            std::vector<std::string>({"Claim", "ListEnrolledFingers", "Release"}));
}

TEST_F(FprintdOwnerAuthTest, AStopRequestEndsAVerificationAndReleasesTheReader) {
  start(true);
  services_->enroll(kFinger, "p1");
  auto context = auth_->newContext();
  std::promise<bool> reply;
  context->evaluate("pay $9,876.54 to Hotel Verde", [&reply](bool ok) { reply.set_value(ok); });
  // Once the reader waits for a finger, the program is asked to stop.
  EXPECT_EQ(callsEndingWith("VerifyStart").back(), "VerifyStart");
  ASSERT_EQ(::write(stop_[1], "x", 1), 1);
  auto result = reply.get_future();
  ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_FALSE(outcomeOf(*context)->passed());
  // A stop takes the verification down in order: VerifyStop ends the scan, then Release gives up
  // the claim.
  EXPECT_EQ(callsEndingWith("Release"),
            std::vector<std::string>(
                {"Claim", "ListEnrolledFingers", "VerifyStart", "VerifyStop", "Release"}));
  EXPECT_EQ(prompt_->hidden, 1);
  // Every later verification ends at once: the request stands.
  auto next = auth_->newContext();
  EXPECT_FALSE(evaluate(*next, {}));
}

TEST_F(FprintdOwnerAuthTest, AnInvalidatedContextUnlocksNothing) {
  start(true);
  services_->enroll(kFinger, "p1");
  auto context = auth_->newContext();
  ASSERT_TRUE(evaluate(*context, {"SCAN p1"}));
  context->invalidate();
  // The pass it had earned is gone, and the same context cannot earn a new one.
  EXPECT_FALSE(outcomeOf(*context)->passed());
  EXPECT_FALSE(evaluate(*context, {}));
}

TEST_F(FprintdOwnerAuthTest, ThePaymentKeyRefusesOnceAnotherFingerIsEnrolled) {
  start(true);
  services_->enroll(kFinger, "p1");
  FakeSecretStore store;
  OpenSslKeyVault vault(store);
  const std::string tag = "com.example.zel.zel.pay-approval";

  auto enrolling = auth_->newContext();
  ASSERT_TRUE(evaluate(*enrolling, {"SCAN p1"}));
  // The last argument allows a key to be made when the tag has none; the later calls with false
  // may only open the one that exists.
  auto key = vault.payKey(tag, *enrolling, true);
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(key->sign("body"));

  auto again = auth_->newContext();
  // A new context with the same fingers enrolled gives the same digest, so the key opens again.
  ASSERT_TRUE(evaluate(*again, {"SCAN p1"}));
  ASSERT_TRUE(vault.payKey(tag, *again, false)->sign("body"));

  services_->enroll("left-index-finger", "p3");
  auto changed = auth_->newContext();
  // The finger p1 still matches and the verification passes; it is the digest, now made from two
  // finger names, that no longer fits the key.
  ASSERT_TRUE(evaluate(*changed, {"SCAN p1"}));
  EXPECT_EQ(outcomeOf(*changed)->biometrySet(), enrolmentDigest({"left-index-finger", kFinger}));
  // Sealed to the old enrolment, it opens for nobody now; its public half
  // is still readable.
  EXPECT_EQ(vault.payKey(tag, *changed, false), nullptr);
  EXPECT_EQ(vault.payKey(tag, *changed, true), nullptr);  // and no second key is made
  EXPECT_EQ(vault.payKeyPublic(tag), key->publicKey());
}

}  // namespace
}  // namespace qx::platform
