// Exact-action approvals: prepare, the GO text, the review steps and the single use.
#include "BridgeTestSupport.hpp"
#include "SampleTransaction.hpp"
#include "imessage-bridge/BridgeCore/Outbound.hpp"

namespace zel::bridge::testing {
namespace {

// Takes an approval from prepare through the GO text and the biometric check to its single use,
// and checks what is refused at each step. Requests and GO texts enter as database rows read by a
// poll, while the review steps are direct calls on the bridge. The state runs from pending through
// authenticating and ready to consumed, and can leave that path as declined or revoked. A request
// has to be attached to a run before prepare, and the action must name that same run.
class Approvals : public EngineFixture {
 protected:
  // An attached request of `handle` with run id "run-1".
  std::string attachedRequest(bool other = false) {
    message("book it", 0, false, std::nullopt, other);
    const auto pending = poll();
    // The poll returns whatever is still pending, so the request just sent is taken from the end
    // of the list.
    const std::string id = pending.back().id;
    bridge_->claim(id);
    bridge_->attach(id, "run-1");
    return id;
  }

  // The expiry counts from the clock at the time of the call. The default of 300 s is the longest
  // life prepare accepts; PrepareRefusals shows 301 being refused.
  Transaction action(double expiresIn = 300) const { return sampleTransaction(now_ + expiresIn); }

  void go(const std::string& text, bool other = false) {
    message(text, 0, false, std::nullopt, other);
    poll();
  }

  // Returns a reference into the live state, so it shows the effect of later steps. The Approval
  // that prepare returns is a copy and keeps its first state.
  const Approval& approval(size_t i = 0) const { return bridge_->state().approvals.at(i); }

  std::vector<Approval> notified_;
};

TEST_F(Approvals, PrepareBindsTheActionAndReadsItBack) {
  Bridge& bridge = startPolled();
  bridge.setNotify([this](const Approval& a) { notified_.push_back(a); });
  const std::string request = attachedRequest();
  const size_t before = mark();
  const Approval a = bridge.prepare(request, action());
  EXPECT_EQ(a.state, "pending");
  EXPECT_EQ(a.inboundID, request);
  EXPECT_EQ(a.generation, config_.generation);
  // The GO code is the first eight characters of the id without its hyphens: an id starting
  // 1A2B3C4D-5E6F would give 1A2B3C4D.
  std::string plain = a.id;
  std::erase(plain, '-');
  EXPECT_EQ(a.code, plain.substr(0, 8));
  EXPECT_NE(a.nonce, a.id);
  // Ties the approval to this generation, request, nonce and exact action; a change in one of them
  // gives another digest, which finishBiometric would refuse.
  EXPECT_EQ(a.actionDigest,
            digest(config_.generation + "|" + request + "|" + a.nonce + "|" + canonical(action())));
  EXPECT_FALSE(a.textConfirmedAt);
  EXPECT_EQ(eventsAfter(before), (std::vector<std::string>{"exact_action_prepared", "dry_run_reply"}));
  // mark() is the audit length before prepare, and so the index of the first entry that prepare
  // added.
  EXPECT_EQ(bridge.state().audit[before].subject, digest(a.actionDigest));
  const Outgoing& message = bridge.state().outgoing.back();
  EXPECT_EQ(message.key, request + ":approval-" + a.id);
  // The hash covers the text after zelOutput has cleaned it, so the expected text has to pass
  // through the same function.
  EXPECT_EQ(message.bodyHash,
            digest(zelOutput(action().readback() + "\nReply GO " + a.code + " to confirm $123.45 USD. "
                             "Then choose Approve on this Mac and use Touch ID. Text alone cannot "
                             "authorize payment.")));
  ASSERT_EQ(notified_.size(), 1u);
  EXPECT_EQ(notified_[0].id, a.id);
}

// Covers another run's action, an unknown request and a quote that lasts one second too long. A
// refused prepare leaves no approval behind.
TEST_F(Approvals, PrepareRefusals) {
  Bridge& bridge = startPolled();
  const std::string request = attachedRequest();
  Transaction wrongTask = action();
  wrongTask.taskID = "run-2";
  EXPECT_EQ(bridgeError([&] { bridge.prepare(request, wrongTask); }), messages::kApprovalTask);
  EXPECT_EQ(bridgeError([&] { bridge.prepare("missing", action()); }), messages::kApprovalTask);
  EXPECT_EQ(bridgeError([&] { bridge.prepare(request, action(301)); }), messages::kExactAmountsRequired);
  EXPECT_TRUE(bridge.state().approvals.empty());
}

TEST_F(Approvals, GoTextConfirmsOnlyFromTheRightHandleWithExactlyTwoWords) {
  // Both handles are allowed to write, so the first GO below is refused because the approval
  // belongs to the other handle, not because its sender is unknown.
  Bridge& bridge = startPolled("self", {kOwner, kOther});
  bridge.setNotify([this](const Approval& a) { notified_.push_back(a); });
  const std::string request = attachedRequest();
  const Approval a = bridge.prepare(request, action());
  std::string lower = a.code;
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));

  size_t before = mark();
  go("GO " + a.code, /*other=*/true);
  EXPECT_EQ(eventsAfter(before), std::vector<std::string>{"text_confirmation_rejected"});
  EXPECT_EQ(bridge.state().audit.back().subject, digest(kOther));
  go("GO " + a.code + " now");
  go("GO DEADBEEF");
  EXPECT_FALSE(approval().textConfirmedAt);

  before = mark();
  // Letter case, outer blanks and the number of spaces between the two words do not matter; a
  // third word does.
  go(" go  " + lower + "\n");
  EXPECT_EQ(eventsAfter(before), std::vector<std::string>{"text_confirmation_not_payment_authority"});
  EXPECT_EQ(bridge.state().audit.back().subject, digest(a.id));
  EXPECT_EQ(approval().textConfirmedAt, now_);
  // The text only records a time. The approval stays pending, since the biometric step is still
  // required.
  EXPECT_EQ(approval().state, "pending");
  EXPECT_EQ(notified_.size(), 2u);  // prepared, then text-confirmed
}

TEST_F(Approvals, GoAfterTheQuoteExpiredIsRejected) {
  Bridge& bridge = startPolled();
  const Approval a = bridge.prepare(attachedRequest(), action(10));
  // C++ does not fix whether attachedRequest or action runs first above, and the former moves the
  // clock. The quote therefore has at most 10 s left here, and adding 10 expires it in either
  // order.
  now_ += 10;
  const size_t before = mark();
  go("GO " + a.code);
  EXPECT_EQ(eventsAfter(before), std::vector<std::string>{"text_confirmation_rejected"});
}

// A request has one open approval at a time, so a GO for the earlier quote cannot confirm the
// changed one.
TEST_F(Approvals, SecondPrepareRevokesTheFirst) {
  Bridge& bridge = startPolled();
  const std::string request = attachedRequest();
  const Approval first = bridge.prepare(request, action());
  Transaction changed = action();
  changed.quoteID = "Q-2";
  const Approval second = bridge.prepare(request, changed);
  EXPECT_EQ(approval(0).state, "revoked");
  EXPECT_EQ(approval(1).state, "pending");
  const size_t before = mark();
  go("GO " + first.code);
  EXPECT_EQ(eventsAfter(before), std::vector<std::string>{"text_confirmation_rejected"});
  go("GO " + second.code);
  EXPECT_TRUE(approval(1).textConfirmedAt);
}

TEST_F(Approvals, ReviewStepsAndTheSingleUse) {
  Bridge& bridge = startPolled();
  const std::string request = attachedRequest();
  const Approval a = bridge.prepare(request, action());
  EXPECT_EQ(bridgeError([&] { bridge.beginBiometric(a.id); }), messages::kGoCodeFirst);
  go("GO " + a.code);
  const Approval reviewing = bridge.beginBiometric(a.id);
  EXPECT_EQ(reviewing.state, "authenticating");
  // A review already under way blocks a second one for the same approval.
  EXPECT_EQ(bridgeError([&] { bridge.beginBiometric(a.id); }), messages::kGoCodeFirst);

  std::string wrong = a.actionDigest;
  // Changes a single character to one that surely differs. The mismatch is refused but leaves the
  // review open, so the right digest can still finish it.
  wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
  EXPECT_EQ(bridgeError([&] { bridge.finishBiometric(a.id, wrong, true); }), messages::kApprovalChanged);
  EXPECT_EQ(approval().state, "authenticating");

  const size_t before = mark();
  bridge.finishBiometric(a.id, a.actionDigest, true);
  EXPECT_EQ(approval().state, "ready");
  EXPECT_EQ(approval().biometricAt, now_);
  EXPECT_EQ(eventsAfter(before), (std::vector<std::string>{"touch_id_exact_action_ready", "dry_run_reply"}));
  EXPECT_EQ(bridge.state().outgoing.back().key, request + ":biometric-" + a.id);
  EXPECT_EQ(bridge.state().outgoing.back().bodyHash,
            digest("Text and Touch ID confirmed $123.45 USD. No provider executor is connected in "
                   "this source pilot; nothing booked or charged.\nChecked: native approval. Not "
                   "checked: provider submission or confirmation."));

  const Transaction same = a.action;  // the provider's revalidated quote
  Transaction otherQuote = same;
  otherQuote.quoteID = "Q-9";
  // The action offered for use must equal the approved one. This refusal does not spend the
  // approval, which is why the next call succeeds.
  EXPECT_EQ(bridgeError([&] { bridge.consume(a.id, otherQuote); }), messages::kConsumeRefused);
  bridge.consume(a.id, same);
  EXPECT_EQ(approval().state, "consumed");
  EXPECT_EQ(bridge.state().audit.back().event, "authority_consumed_once");
  EXPECT_EQ(bridgeError([&] { bridge.consume(a.id, same); }), messages::kConsumeRefused);
  EXPECT_EQ(bridgeError([&] { bridge.decline(a.id); }), messages::kApprovalGone);
}

TEST_F(Approvals, ConsumeAfterTheQuoteExpiredFails) {
  Bridge& bridge = startPolled();
  const Approval a = bridge.prepare(attachedRequest(), action(60));
  go("GO " + a.code);
  bridge.beginBiometric(a.id);
  bridge.finishBiometric(a.id, a.actionDigest, true);
  now_ += 60;
  // Passes the approved action itself, so only the expired quote can be the reason for the
  // refusal.
  EXPECT_EQ(bridgeError([&] { bridge.consume(a.id, approval().action); }), messages::kConsumeRefused);
}

TEST_F(Approvals, FailedBiometricDeclinesAndTellsTheOwner) {
  Bridge& bridge = startPolled();
  const Approval a = bridge.prepare(attachedRequest(), action());
  go("GO " + a.code);
  bridge.beginBiometric(a.id);
  bridge.finishBiometric(a.id, a.actionDigest, false);
  EXPECT_EQ(approval().state, "declined");
  EXPECT_EQ(bridge.state().outgoing.back().bodyHash,
            digest(texts::kBiometricDeclined));
  // The digest is right, but the approval is no longer authenticating, so a late success cannot
  // revive a declined one.
  EXPECT_EQ(bridgeError([&] { bridge.finishBiometric(a.id, a.actionDigest, true); }),
            messages::kApprovalChanged);
}

// Declining works straight from pending, without a GO or a review. An unknown id gets the same
// error as an approval already used.
TEST_F(Approvals, DeclineAnyTimeBeforeUse) {
  Bridge& bridge = startPolled();
  const Approval a = bridge.prepare(attachedRequest(), action());
  bridge.decline(a.id);
  EXPECT_EQ(approval().state, "declined");
  EXPECT_EQ(bridge.state().audit.back().event, "native_decline");
  EXPECT_EQ(bridgeError([&] { bridge.decline("missing"); }), messages::kApprovalGone);
}

TEST_F(Approvals, StopTextRevokesAReadyApproval) {
  Bridge& bridge = startPolled();
  const Approval a = bridge.prepare(attachedRequest(), action());
  go("GO " + a.code);
  bridge.beginBiometric(a.id);
  bridge.finishBiometric(a.id, a.actionDigest, true);
  go("STOP ZEL");
  EXPECT_EQ(approval().state, "revoked");
  // The approval is revoked as well, but the stopped engine answers first, so the error is
  // kStopped and not kConsumeRefused.
  EXPECT_EQ(bridgeError([&] { bridge.consume(a.id, a.action); }), messages::kStopped);
}

}  // namespace
}  // namespace zel::bridge::testing
