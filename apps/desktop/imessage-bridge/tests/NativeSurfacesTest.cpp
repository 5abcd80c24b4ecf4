// The owner's approval on this computer, driven through fake surfaces and a
// fake biometric sensor, with the engine on its own queue as in live runs.
#include "imessage-bridge/ZelIMessageBridge/NativeSurfaces.hpp"

#include <thread>

#include "BridgeTestSupport.hpp"
#include "SampleTransaction.hpp"
#include "imessage-bridge/BridgeCore/Outbound.hpp"
#include "platform/testing/FakeOwnerAuth.hpp"
#include "platform/testing/FakeSurfaces.hpp"

namespace zel::bridge::testing {
namespace {

using program::NativeSurfaces;
using qx::platform::Biometry;
using qx::platform::NotificationResponse;

// Leaves each test with a pending approval whose GO code has already been texted and polled, so
// that only the confirmation on this computer is outstanding. The test thread plays the
// notification centre, the engine queue owns the bridge, and a third thread runs the main loop.
class Review : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    engineQueue_ = std::make_unique<qx::support::SerialQueue>();
    mainLoop_ = std::make_unique<qx::support::MainLoop>();
    surfacesFake_ = std::make_unique<qx::platform::testing::FakeSurfaces>();
    authFake_ = std::make_unique<qx::platform::testing::FakeOwnerAuth>();
    startPolled();
    message("book it");
    const std::string request = poll().back().id;
    bridge_->claim(request);
    bridge_->attach(request, "run-1");
    Transaction t = sampleTransaction(now_ + 300);
    t.provider = "Harbor \u2014 Bistro";
    // In minor units, so the buttons and prompts must read $25.00.
    t.totalMinor = 2500;
    approval_ = bridge_->prepare(request, t);
    message("GO " + approval_.code);
    poll();
    // Up to here the bridge was called straight from the test thread. Once the surfaces exist,
    // work may run on the engine queue, so later access to the bridge goes through engine().sync.
    native_ = NativeSurfaces::create(*bridge_, engine(), mainLoop(), surfaces(), auth());
    // The loop needs a thread of its own because the test thread blocks in sync calls while alerts
    // are being handled.
    mainThread_ = std::thread([this] { mainLoop().run(); });
  }

  // The order matters. Queued work finishes while its objects still exist, the loop is told to
  // stop before the join that waits for it, and the surfaces go before the queue and loop they
  // hold references to.
  void TearDown() override {
    settle();
    mainLoop().stop();
    mainThread_.join();
    native_.reset();
    engineQueue_.reset();
    mainLoop_.reset();
    EngineFixture::TearDown();
  }

  // Lets every hop between the engine queue and the main loop finish.
  void settle() {
    // One round drains the engine queue and then the main loop. Work that bounces back to the
    // engine needs a further round, so a single round would return in the middle of an approval.
    for (int i = 0; i < 4; ++i) {
      engine().sync([] {});
      mainLoop().sync([] {});
    }
  }

  // Returns what deliver reported before settling, so false means that the completion was left to
  // a later step. By the time the caller has the result, the resulting alerts and engine work are
  // done.
  bool respond(const std::string& action, bool withId = true) {
    NotificationResponse response;
    response.actionIdentifier = action;
    if (withId) response.userInfo = {{"id", approval_.id}};
    const bool completedAtOnce = surfaces().deliver(response);
    settle();
    return completedAtOnce;
  }

  // Reads the live approval on the engine queue; approval_ is only the copy taken at prepare and
  // does not follow later changes.
  std::string state() { return engine().sync([this] { return bridge_->state().approvals.back().state; }); }

  qx::support::SerialQueue& engine() { return *engineQueue_; }
  qx::support::MainLoop& mainLoop() { return *mainLoop_; }
  qx::platform::testing::FakeSurfaces& surfaces() { return *surfacesFake_; }
  qx::platform::testing::FakeOwnerAuth& auth() { return *authFake_; }

  Approval approval_;
  std::unique_ptr<qx::support::SerialQueue> engineQueue_;
  std::unique_ptr<qx::support::MainLoop> mainLoop_;
  std::unique_ptr<qx::platform::testing::FakeSurfaces> surfacesFake_;
  std::unique_ptr<qx::platform::testing::FakeOwnerAuth> authFake_;
  std::thread mainThread_;
  std::shared_ptr<NativeSurfaces> native_;
};

TEST_F(Review, RegistersTheApprovalCategory) {
  const auto categories = surfaces().categories();
  ASSERT_EQ(categories.size(), 1u);
  EXPECT_EQ(categories[0].identifier, program::surfaces::kCategory);
  ASSERT_EQ(categories[0].actions.size(), 2u);
  EXPECT_EQ(categories[0].actions[0].identifier, "approve");
  EXPECT_TRUE(categories[0].actions[0].requiresUnlock && categories[0].actions[0].foreground);
  EXPECT_EQ(categories[0].actions[1].identifier, "decline");
  EXPECT_TRUE(categories[0].actions[1].destructive);
}

TEST_F(Review, NotifyPostsOnlyWhenPermitted) {
  // The bridge side calls notify on its own queue, so the test does the same and then waits for
  // the post to arrive.
  engine().sync([this] { native_->notify(approval_); });
  settle();
  auto posted = surfaces().posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].identifier, approval_.id);
  EXPECT_EQ(posted[0].title, program::surfaces::kTitle);
  EXPECT_EQ(posted[0].categoryIdentifier, "ZEL_EXACT_ACTION");
  // The id carried here is what a later response hands back to find its approval.
  EXPECT_EQ(posted[0].userInfo.at("id"), approval_.id);
  surfaces().setAuthorizationGranted(false);
  engine().sync([this] { native_->notify(approval_); });
  settle();
  // Still the one post from before permission was withdrawn.
  EXPECT_EQ(surfaces().posted().size(), 1u);
}

TEST_F(Review, ApproveReviewAndTouchIdMakeItReady) {
  // Answers are button indexes: 0 is the approve button and 1 is Decline, in the order checked
  // below.
  surfaces().scriptAnswers({0});
  EXPECT_FALSE(respond("approve"));  // completion comes from the engine queue
  EXPECT_EQ(surfaces().completions(), 1);
  EXPECT_EQ(state(), "ready");
  const auto alerts = surfaces().alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, "Approve $25.00 USD with Touch ID");
  EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"Approve $25.00 USD", "Decline"}));
  EXPECT_EQ(alerts[0].accessoryText, zelOutput(approval_.action.readback()));
  EXPECT_EQ(alerts[0].accessoryText.find("\u2014"), std::string::npos);
  EXPECT_EQ(surfaces().activations(), 1);
  const auto attempts = auth().attempts();
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].fallbackTitle, "");
  // No reuse period, so an earlier fingerprint cannot stand in for this one.
  EXPECT_EQ(attempts[0].reuseDuration, 0);
  EXPECT_EQ(attempts[0].reason, "Approve Zel's exact $25.00 USD action for Harbor, Bistro");
  EXPECT_TRUE(attempts[0].invalidated);
}

TEST_F(Review, ClickingTheNotificationItselfIsApprove) {
  surfaces().scriptAnswers({0});
  respond(qx::platform::kDefaultNotificationAction);
  EXPECT_EQ(state(), "ready");
}

TEST_F(Review, EveryOtherEndIsADecline) {
  struct Case {
    std::optional<size_t> answer;
    Biometry biometry;
    bool passes;
    size_t alerts;  // the review, plus the unavailable notice
  };
  // The last two rows answer 0, so the review is accepted first and the missing Touch ID turns up
  // only afterwards; that gives the second alert.
  const Case cases[] = {
      {1, Biometry::kTouchID, true, 1},               // Decline in the review
      {std::nullopt, Biometry::kTouchID, true, 1},    // review closed
      {0, Biometry::kTouchID, false, 1},              // Touch ID failed
      {0, Biometry::kNone, true, 2},                  // no Touch ID on this Mac
      {0, Biometry::kOther, true, 2},                 // biometrics, but not Touch ID
  };
  for (const auto& c : cases) {
    // A declined approval cannot serve the next case, so each one gets a new fixture. The SetUp of
    // the last round is matched by the TearDown that the test framework runs itself.
    TearDown();
    SetUp();
    auth().setBiometry(c.biometry);
    auth().setOwnerPasses(c.passes);
    surfaces().scriptAnswers({c.answer});
    respond("approve");
    EXPECT_EQ(state(), "declined");
    const auto alerts = surfaces().alerts();
    ASSERT_EQ(alerts.size(), c.alerts);
    if (c.alerts == 2) {
      EXPECT_EQ(alerts[1].message, program::surfaces::kAlertTitle);
      EXPECT_EQ(alerts[1].informativeText, program::surfaces::kTouchIdUnavailable);
    }
  }
}

TEST_F(Review, DeclineActionDeclines) {
  respond("decline");
  EXPECT_EQ(state(), "declined");
  EXPECT_TRUE(surfaces().alerts().empty());
}

// The first approval uses up the pending state. The second is refused by the engine before any
// review, so the alerts are one review and one refusal, and the approval stays ready.
TEST_F(Review, SecondApproveShowsTheEnginesRefusal) {
  surfaces().scriptAnswers({0});
  respond("approve");
  respond("approve");
  const auto alerts = surfaces().alerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[1].message, program::surfaces::kAlertTitle);
  EXPECT_EQ(alerts[1].informativeText, zelOutput(std::string(messages::kGoCodeFirst)));
  EXPECT_EQ(state(), "ready");
}

TEST_F(Review, ResponseWithoutIdLeavesTheEngineAlone) {
  const size_t before = engine().sync([this] { return bridge_->state().audit.size(); });
  // With no id there is nothing to look up, so the response completes at once without a trip to
  // the engine queue. The unchanged audit length confirms it.
  EXPECT_TRUE(respond("approve", false));
  EXPECT_EQ(engine().sync([this] { return bridge_->state().audit.size(); }), before);
  EXPECT_EQ(state(), "pending");
  // This one does carry the id, so it is the unknown action alone that must leave the approval
  // pending.
  respond("something else");
  EXPECT_EQ(state(), "pending");
}

}  // namespace
}  // namespace zel::bridge::testing
