// Claiming, attaching, completing and replying; the one send funnel.
#include "BridgeTestSupport.hpp"

namespace zel::bridge::testing {
namespace {

using Replies = EngineFixture;

// One request goes through claim, attach and complete in turn, and each step depends on the state
// the step before it left. A repeated claim and an unknown id both return false instead of
// throwing, so the audit gains a single request_reserved event.
TEST_F(Replies, ClaimOnceThenAttachAndComplete) {
  Bridge& bridge = startPolled();
  const std::string id = admit("hello");
  size_t before = mark();
  EXPECT_TRUE(bridge.claim(id));
  EXPECT_FALSE(bridge.claim(id));
  EXPECT_FALSE(bridge.claim("no such request"));
  EXPECT_EQ(eventsAfter(before), std::vector<std::string>{"request_reserved"});

  // The request is already claimed here, so the length alone causes this refusal: 201 characters
  // fail, and so does an empty run id, while 200 pass below. Once attached, even a well-formed run
  // id is refused.
  EXPECT_EQ(bridgeError([&] { bridge.attach(id, std::string(201, 'r')); }),
            messages::kAdmissionNotCurrent);
  EXPECT_EQ(bridgeError([&] { bridge.attach(id, ""); }), messages::kAdmissionNotCurrent);
  bridge.attach(id, std::string(200, 'r'));
  EXPECT_EQ(bridge.state().inbound[0].state, "attached");
  EXPECT_EQ(bridgeError([&] { bridge.attach(id, "again"); }), messages::kAdmissionNotCurrent);

  before = mark();
  bridge.complete(id);
  // Completing blanks the text and drops the run id but keeps the handle and the entry itself.
  const Inbound& done = bridge.state().inbound[0];
  EXPECT_EQ(done.state, "done");
  EXPECT_EQ(done.text, "");
  EXPECT_FALSE(done.runID);
  EXPECT_EQ(done.handle, kOwner);
  EXPECT_EQ(eventsAfter(before), std::vector<std::string>{"request_finished"});
  EXPECT_EQ(bridgeError([&] { bridge.complete("missing"); }), messages::kUnknownRequest);
  // The text must be gone from the saved ledger too, not just from memory. stopAndLoad destroys
  // the engine, so bridge and done must not be used after this line.
  EXPECT_EQ(stopAndLoad().inbound[0].text, "");
}

TEST_F(Replies, ClaimOfAnElevenMinuteOldRequestExpiresIt) {
  Bridge& bridge = startPolled();
  // poll moves the clock by 2 s, so the message is 592 s old when it is admitted and still counts
  // as pending.
  message("old but admitted", 590);
  const auto pending = poll();
  ASSERT_EQ(pending.size(), 1u);
  now_ += 71;  // 661 s after the message; poll would expire it too, claim does it first
  const size_t before = mark();
  // Claim checks the age itself: it returns false, marks the entry expired and audits that,
  // without waiting for the next poll.
  EXPECT_FALSE(bridge.claim(pending[0].id));
  EXPECT_EQ(bridge.state().inbound[0].state, "expired");
  EXPECT_EQ(eventsAfter(before), std::vector<std::string>{"pending_expired"});
}

TEST_F(Replies, ReplyNeedsACurrentRequestAndSaneArguments) {
  Bridge& bridge = startPolled();
  const std::string id = admit("hello");
  const std::string refused(messages::kReplyNotCurrent);
  // A request that is only pending cannot be answered yet; the claim below makes the same id
  // valid.
  EXPECT_EQ(bridgeError([&] { bridge.reply(id, "k", "pending, not claimed"); }), refused);
  bridge.claim(id);
  EXPECT_EQ(bridgeError([&] { bridge.reply("missing", "k", "t"); }), refused);
  EXPECT_EQ(bridgeError([&] { bridge.reply(id, "", "t"); }), refused);
  EXPECT_EQ(bridgeError([&] { bridge.reply(id, std::string(201, 'k'), "t"); }), refused);
  EXPECT_EQ(bridgeError([&] { bridge.reply(id, "k", ""); }), refused);
  EXPECT_EQ(bridgeError([&] { bridge.reply(id, "k", std::string(12001, 't')); }), refused);
  // The explicit length 3 keeps the NUL inside the string. Without it the constructor would stop
  // at the NUL and pass a plain "a".
  EXPECT_EQ(bridgeError([&] { bridge.reply(id, "k", std::string("a\0b", 3)); }), refused);
  // Both upper bounds are inclusive: a 200-character key and a 12000-character text pass, and one
  // more of either was refused above.
  EXPECT_EQ(bridge.reply(id, std::string(200, 'k'), std::string(12000, 't')), "dry_run");
  // Whitespace passes the argument checks but leaves nothing to send, hence a different error. A
  // lone em dash is rewritten to a comma, so it still counts as text.
  EXPECT_EQ(bridgeError([&] { bridge.reply(id, "spaces", "   \n "); }), messages::kEmptyReply);
  EXPECT_EQ(bridge.reply(id, "dash", "\u2014"), "dry_run");
  EXPECT_EQ(bridge.state().outgoing.back().bodyHash, digest(","));
  bridge.complete(id);
  EXPECT_EQ(bridge.reply(id, "after-done", "still allowed"), "dry_run");
}

TEST_F(Replies, DryRunRecordsAndNeverSends) {
  Bridge& bridge = startPolled();
  const std::string id = admit("hello");
  bridge.claim(id);
  const size_t before = mark();
  EXPECT_EQ(bridge.reply(id, "k1", "Hi \u2014 there"), "dry_run");
  EXPECT_TRUE(sent_.empty());
  const Outgoing& out = bridge.state().outgoing.back();
  // The ledger key joins the request id and the caller's key, so the same short key can be used
  // again for another request.
  EXPECT_EQ(out.key, id + ":k1");
  EXPECT_EQ(out.inboundID, id);
  // The hash covers the rewritten text, not what the caller passed: the spaced em dash has become
  // a comma and one space.
  EXPECT_EQ(out.bodyHash, digest("Hi, there"));
  EXPECT_EQ(out.afterRow, *bridge.state().cursor);
  EXPECT_EQ(eventsAfter(before), std::vector<std::string>{"dry_run_reply"});
  EXPECT_EQ(bridge.state().audit.back().subject, digest(id + ":k1"));
}

TEST_F(Replies, LiveSendRecordsIntentThenSubmitted) {
  Bridge& bridge = startPolled("self", {kOwner}, true);
  const std::string id = admit("hello");
  bridge.claim(id);
  const size_t before = mark();
  EXPECT_EQ(bridge.reply(id, "k1", "see https://x.test/a\u2013b \u2014 ok"), "submitted");
  ASSERT_EQ(sent_.size(), 1u);
  // Dashes are treated by place. The en dash inside the link is percent-encoded as its UTF-8 bytes
  // E2 80 93, so the address still works, while the em dash in the prose becomes a comma.
  EXPECT_EQ(sent_[0], std::make_pair(std::string(kOwner), std::string("see https://x.test/a%E2%80%93b, ok")));
  EXPECT_EQ(eventsAfter(before),
            (std::vector<std::string>{"send_intent", "send_submitted_delivery_unverified"}));
  // The key alone identifies a reply. Different text under a used key returns the recorded state
  // and sends nothing.
  EXPECT_EQ(bridge.reply(id, "k1", "a different text"), "submitted");
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(Replies, FailedSendIsUnknownAndNeverRetried) {
  Bridge& bridge = startPolled("self", {kOwner}, true);
  const std::string id = admit("hello");
  bridge.claim(id);
  // The fixture's sender records the body before it throws, so sent_ counts attempts. One entry
  // after two replies shows that the second call did not try again.
  senderFails_ = true;
  const size_t before = mark();
  EXPECT_EQ(bridge.reply(id, "k1", "text"), "unknown");
  EXPECT_EQ(bridge.reply(id, "k1", "text"), "unknown");
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(eventsAfter(before), (std::vector<std::string>{"send_intent", "send_unknown_never_retry"}));
}

TEST_F(Replies, OutboundRateLimitKeepsIdempotentAnswers) {
  Bridge& bridge = startPolled();
  const std::string id = admit("hello");
  bridge.claim(id);
  // The clock stands still in this loop, so all 20 replies fall into the same window.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(bridge.reply(id, "k" + std::to_string(i), "reply " + std::to_string(i)), "dry_run");
  }
  EXPECT_EQ(bridgeError([&] { bridge.reply(id, "k20", "one too many"); }), messages::kOutboundLimited);
  EXPECT_EQ(bridge.reply(id, "k0", "reply 0"), "dry_run");  // same key: the earlier state, no limit
  // Still 20: neither the refused k20 nor the repeated k0 was added to the times that count
  // towards the limit.
  EXPECT_EQ(bridge.state().outgoingTimes.at(kOwner).size(), 20u);
  now_ += 61;
  EXPECT_EQ(bridge.reply(id, "k20", "after a minute"), "dry_run");
}

TEST_F(Replies, PilotTuneupGreetsAtMostOnce) {
  Bridge& bridge = startPolled("contact", {kOwner}, true);
  EXPECT_EQ(bridge.pilotTuneup(), "submitted");
  EXPECT_EQ(bridge.pilotTuneup(), "submitted");
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].second, kPilotTuneupGreeting);
  EXPECT_EQ(bridge.state().outgoing.back().key, kPilotTuneupKey);
  // The greeting answers no inbound message, so the pairing's generation stands where a request id
  // would be.
  EXPECT_EQ(bridge.state().outgoing.back().inboundID, config_.generation);
  // A new engine over the same ledger does not greet again either.
  start("contact", {kOwner}, true);
  // start has destroyed the engine that bridge referred to, so the new one is reached through
  // bridge_. The pairing keeps its generation, which lets the new engine load the same ledger.
  EXPECT_EQ(bridge_->pilotTuneup(), "submitted");
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(Replies, PilotTuneupAfterACrashBeforeTheSendNeverSends) {
  start("contact", {kOwner}, true);
  State crashed = stopAndLoad();
  // The ledger holds the attempt but no sent greeting. The engine cannot tell whether the message
  // went out, so it reports unknown instead of risking a second one.
  crashed.pilotTuneupAttempt = "unknown";  // saved, then the process died
  saveLedger(crashed);
  start("contact", {kOwner}, true);
  EXPECT_EQ(bridge_->pilotTuneup(), "unknown");
  EXPECT_TRUE(sent_.empty());
}

TEST_F(Replies, PilotTuneupNeedsTheOneContactPairing) {
  for (const auto& [mode, handles] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{{"self", {kOwner}},
                                                                     {"contact", {kOwner, kOther}}}) {
    // start creates a pairing only while config_ has no generation, so the fixture is rebuilt by
    // hand; otherwise the second case would run with the pairing of the first.
    TearDown();
    SetUp();
    Bridge& bridge = start(mode, handles, true);
    EXPECT_EQ(bridgeError([&] { bridge.pilotTuneup(); }), messages::kTuneupPairing);
    EXPECT_TRUE(sent_.empty());
  }
}

}  // namespace
}  // namespace zel::bridge::testing
