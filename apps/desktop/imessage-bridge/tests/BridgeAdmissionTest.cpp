// Start-up, audit chain, kill switch and admission of new messages.
#include <sys/stat.h>

#include <fstream>

#include "BridgeTestSupport.hpp"

namespace zel::bridge::testing {
namespace {

using Admission = EngineFixture;
// Stands in `previous` of a chain's first entry, where no earlier hash exists. It has 64
// characters, the same length as a digest, so the first entry is hashed with an input of the usual
// shape.
const std::string kZeros(64, '0');

// Literal digests pin the hash input byte for byte. Saved ledgers hold hashes made this way, so a
// change in the hashed fields would leave their entries failing the check that
// StartRecordsAndChainsEveryEntry makes.
TEST(AuditChain, PublishedArithmetic) {
  const std::string subject = digest("A");
  EXPECT_EQ(subject, "559aead08264d5795d3909718cdd05abd49572e84fe55590eef31a88a08fdffd");
  EXPECT_EQ(auditHash(kZeros, 12.5, "started", subject),
            "91fed52690b43f5bef9b3ec0b6a9f2009437007adb5adc4a1db442f8ad0571a5");
  EXPECT_EQ(auditHash(kZeros, 12.0, "started", subject),
            "a2b05920271ca14aa3031749f03ec281136c6dea04cb9e3e58d7ca094985b769");
  // Whole seconds keep a ".0", fractions stay at their short form, and small values never switch
  // to an exponent: 1e-7 reads "0.0000001".
  const std::pair<double, const char*> times[] = {
      {12.0, "12.0"}, {12.5, "12.5"}, {1800000000.0, "1800000000.0"},
      {1800000000.123456, "1800000000.123456"}, {0.1, "0.1"}, {1e-7, "0.0000001"}};
  for (const auto& [t, text] : times) EXPECT_EQ(auditTime(t), text);
}

TEST_F(Admission, StartRecordsAndChainsEveryEntry) {
  Bridge& bridge = startPolled();
  admit("hello");
  bridge.kill();
  const auto& audit = bridge.state().audit;
  ASSERT_EQ(events(), (std::vector<std::string>{"started", "paired_at_current_row_no_history",
                                                "inbound_admitted", "kill_switch"}));
  // Recomputes each hash from the entry's own stored fields and carries it to the next, so a
  // changed field shows at its own entry and a removed entry shows at its successor.
  std::string previous = kZeros;
  for (const auto& entry : audit) {
    EXPECT_EQ(entry.previous, previous);
    EXPECT_EQ(entry.hash, auditHash(entry.previous, entry.at, entry.event, entry.subject));
    previous = entry.hash;
  }
  EXPECT_EQ(audit[0].subject, digest(config_.generation));
  // Persisted: a new engine sees the same chain.
  const std::vector<Audit> chain = audit;
  // Compared through the copy because `audit` refers into the running bridge's state, which the
  // stop may take away.
  EXPECT_EQ(stopAndLoad().audit, chain);
}

// The rows written before start must never become requests. The first poll only records its
// starting point, the second finds nothing beyond it, and only the row added afterwards is
// admitted and moves the cursor.
TEST_F(Admission, FirstPollStartsAtTheCurrentRowWithoutHistory) {
  for (int i = 0; i < 40; ++i) message("old " + std::to_string(i), 5);
  Bridge& bridge = start();
  EXPECT_TRUE(poll().empty());
  EXPECT_EQ(events(), (std::vector<std::string>{"started", "paired_at_current_row_no_history"}));
  EXPECT_TRUE(poll().empty());
  EXPECT_TRUE(bridge.state().inbound.empty());
  const int64_t fresh = message("new");
  const auto pending = poll();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].rowID, fresh);
  EXPECT_EQ(bridge.state().cursor, fresh);
}

TEST_F(Admission, AdmittedRequestStaysPendingUntilClaimed) {
  Bridge& bridge = startPolled();
  // Blanks around the body are trimmed before it is stored; the text expected below has neither
  // the leading spaces nor the line feed.
  message("  Book a table for two\n");
  const size_t before = mark();
  const auto pending = poll();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].text, "Book a table for two");
  EXPECT_EQ(pending[0].handle, kOwner);
  EXPECT_EQ(pending[0].state, "pending");
  EXPECT_EQ(eventsAfter(before), std::vector<std::string>{"inbound_admitted"});
  // The audit names the request by the digest of its id, so the message text does not appear in
  // the chain.
  EXPECT_EQ(bridge.state().audit.back().subject, digest(pending[0].id));
  EXPECT_EQ(poll().size(), 1u);  // still pending, returned again
  EXPECT_TRUE(bridge.claim(pending[0].id));
  EXPECT_TRUE(poll().empty());
}

// Calls Bridge::poll directly, because the fixture's poll() moves the clock by itself. At 1.5 s
// after the last read nothing happens; at exactly 2.0 s the waiting row is read, so the limit is
// inclusive.
TEST_F(Admission, PollWithinTwoSecondsDoesNotRead) {
  Bridge& bridge = startPolled();
  message("hello");
  now_ += 1.5;
  const size_t before = mark();
  EXPECT_TRUE(bridge.poll().empty());
  // mark() is the audit length, so an equal value shows that the early call recorded nothing.
  EXPECT_EQ(mark(), before);
  now_ += 0.5;
  EXPECT_EQ(bridge.poll().size(), 1u);
}

// "self" takes both directions and "contact" only incoming rows. "own" takes only outgoing rows
// whose sending address matches after its "p:" or "E:" prefix and its punctuation are dropped:
// "p:+1 (555) 555-0100" counts as +15555550100. A missing or empty address is refused, and so is
// an incoming row with the right address.
TEST_F(Admission, SenderRulesPerMode) {
  struct Case {
    const char* mode;
    bool fromMe;
    std::optional<std::string> sentFrom;
    bool admitted;
  };
  const Case cases[] = {
      {"self", false, std::nullopt, true},
      {"self", true, std::nullopt, true},
      {"contact", false, std::nullopt, true},
      {"contact", true, std::nullopt, false},
      {"own", true, std::string("p:+1 (555) 555-0100"), true},
      {"own", true, std::string("E:+15555550100"), true},
      {"own", true, std::string("+15555550101"), false},
      {"own", true, std::nullopt, false},
      {"own", true, std::string(""), false},
      {"own", false, std::string("+15555550100"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " fromMe=" + std::to_string(c.fromMe) + " " +
                 c.sentFrom.value_or("<none>"));
    // Rebuilds the fixture for each case, so no row, cursor or ledger of the previous mode can
    // affect the result.
    TearDown();
    SetUp();
    startPolled(c.mode);
    message("hello", 0, c.fromMe, c.sentFrom);
    const size_t before = mark();
    EXPECT_EQ(poll().size(), c.admitted ? 1u : 0u);
    // A row refused by the sender rules leaves no audit entry, unlike the stale or invalid bodies
    // tested below.
    EXPECT_EQ(eventsAfter(before),
              c.admitted ? std::vector<std::string>{"inbound_admitted"} : std::vector<std::string>{});
  }
}

TEST_F(Admission, StaleInvalidAndUnsupportedBodies) {
  Bridge& bridge = startPolled();
  struct Case {
    std::optional<std::string> text;
    double age;
    const char* event;  // nullptr: admitted
  };
  // The accepted age runs from 60 s ahead of the clock to 600 s behind it, both ends included. A
  // body that is blank after trimming or one byte over 4096 counts as invalid, while a row without
  // any text has its own event.
  const Case cases[] = {
      {std::string("in the future"), -90, "stale_or_invalid_ignored"},
      {std::string("slightly ahead"), -60, nullptr},
      {std::string("eleven minutes old"), 660, "stale_or_invalid_ignored"},
      {std::string("ten minutes old"), 600, nullptr},
      {std::string(" \n\t "), 0, "stale_or_invalid_ignored"},
      {std::string(4097, 'x'), 0, "stale_or_invalid_ignored"},
      {std::nullopt, 0, "unsupported_body_ignored"},
  };
  for (const auto& c : cases) {
    fixture::Message m;
    m.text = c.text;
    // The next poll runs 2 s later, so the offset makes the age exact at that moment: for age 600
    // the row is dated now_ - 598 and is 600 s old when read, right on the limit.
    m.at = now_ + 2 - c.age;  // as seen by the next poll
    const int64_t row = db_->addMessage(ownerChat_, ownerHandle_, m);
    const size_t before = mark();
    const auto pending = poll();
    SCOPED_TRACE(row);
    if (c.event) {
      ASSERT_EQ(eventsAfter(before), std::vector<std::string>{c.event});
    } else {
      EXPECT_EQ(eventsAfter(before), std::vector<std::string>{"inbound_admitted"});
    }
    // Free the capacity for the next case.
    for (const auto& p : pending) bridge.complete(p.id);
  }
}

// An ignored row never gets a request id, so its audit subject is the digest of the message's GUID
// instead.
TEST_F(Admission, IgnoredRowsAreNamedByTheirGuid) {
  Bridge& bridge = startPolled();
  fixture::Message m;
  m.text = "too late";
  m.at = now_ - 3600;
  m.guid = "GUID-STALE";
  db_->addMessage(ownerChat_, ownerHandle_, m);
  poll();
  EXPECT_EQ(bridge.state().audit.back().event, "stale_or_invalid_ignored");
  EXPECT_EQ(bridge.state().audit.back().subject, digest("GUID-STALE"));
}

// Together with the 4097-byte case above, this fixes the limit as inclusive.
TEST_F(Admission, BodyAtTheByteLimitIsAdmitted) {
  startPolled();
  message(std::string(4096, 'x'));
  EXPECT_EQ(poll().size(), 1u);
}

// The stop text matches after trimming and in any letter case. The batch ends at that row: the
// later message gets no audit entry, and the saved cursor is the stop row itself, not the newest
// row.
TEST_F(Admission, StopTextKillsAtOnceAndLaterRowsAreNotExamined) {
  Bridge& bridge = startPolled();
  const std::string pending = admit("first request");
  const int64_t stop = message("  stop zel \n");
  message("after the stop");
  const size_t before = mark();
  EXPECT_TRUE(poll().empty());
  EXPECT_EQ(eventsAfter(before), std::vector<std::string>{"kill_switch"});
  EXPECT_FALSE(bridge.state().enabled);
  // The request that was still waiting is closed by the stop, so it can no longer be claimed.
  EXPECT_EQ(bridge.state().inbound[0].state, "stopped");
  EXPECT_EQ(bridgeError([&] { bridge.claim(pending); }), messages::kStopped);
  const State saved = stopAndLoad();
  EXPECT_EQ(saved.cursor, stop);
  EXPECT_FALSE(saved.enabled);
}

// Only the outer blanks are forgiven. The inner double space keeps this from matching the stop
// text, whereas the GO text accepts extra spaces between its two words.
TEST_F(Admission, StopTextWithADoubleSpaceIsAnOrdinaryRequest) {
  Bridge& bridge = startPolled();
  message("stop  zel");
  EXPECT_EQ(poll().size(), 1u);
  EXPECT_TRUE(bridge.state().enabled);
}

TEST_F(Admission, OwnRepliesAndEchoesAreSkippedSilently) {
  Bridge& bridge = startPolled();
  const std::string id = admit("question");
  ASSERT_TRUE(bridge.claim(id));
  EXPECT_EQ(bridge.reply(id, "k1", "The answer \u2014 yes"), "dry_run");
  message("Zel \u00b7 status line");
  // The reply is recorded in its cleaned form, where the dash became a comma, so it is this text
  // and not the string passed to reply() that has to match.
  message("The answer, yes");  // our reply coming back through the database
  const size_t before = mark();
  EXPECT_TRUE(poll().empty());
  EXPECT_TRUE(eventsAfter(before).empty());
  EXPECT_EQ(bridge.state().inbound.size(), 1u);
}

// A recorded reply hides only equal text in rows after the row number stored with it. With that
// number set to `early`, the first message is a genuine request and the second, at `late`, is an
// echo.
TEST_F(Admission, SameTextAtOrBeforeTheReplyRowIsNotAnEcho) {
  start();
  const int64_t early = message("same words");
  const int64_t late = message("same words");
  State seeded(config_.generation);
  // One before the first row, so that the poll reads both messages; the cursor then ends at `late`
  // although that row was skipped.
  seeded.cursor = early - 1;
  seeded.outgoing.push_back({"r:k", "r", digest("same words"), early, now_, "dry_run"});
  saveLedger(seeded);
  start();
  const auto pending = poll();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].rowID, early);
  EXPECT_EQ(bridge_->state().cursor, late);
}

TEST_F(Admission, RowReadTwiceIsAdmittedOnce) {
  startPolled();
  const std::string id = admit("only once");
  State older = stopAndLoad();
  *older.cursor -= 1;  // as if an older ledger had been restored
  saveLedger(older);
  start();
  const size_t before = mark();
  // The single result is the request that is still pending, not a second admission; the unchanged
  // audit and the one inbound entry confirm it.
  EXPECT_EQ(poll().size(), 1u);
  EXPECT_TRUE(eventsAfter(before).empty());
  EXPECT_EQ(bridge_->state().inbound.size(), 1u);
}

// Capacity refusals also count towards the rate: 3 admitted plus 9 over capacity make 12, and
// messages 13 and 14 meet the rate limit. Those last two are not added to the handle's times, so
// the list stays at 12.
TEST_F(Admission, InboundRateLimitRefusesTheThirteenthInAMinute) {
  Bridge& bridge = startPolled();
  for (int i = 0; i < 14; ++i) message("request " + std::to_string(i));
  const size_t before = mark();
  EXPECT_EQ(poll().size(), 3u);
  std::vector<std::string> expected(3, "inbound_admitted");
  expected.insert(expected.end(), 9, "inbound_capacity_limited");
  expected.insert(expected.end(), 2, "inbound_rate_limited");
  EXPECT_EQ(eventsAfter(before), expected);
  EXPECT_EQ(bridge.state().incomingTimes.at(kOwner).size(), 12u);
  // A minute later the handle may speak again.
  now_ += 60;
  // Completing the three open requests frees the capacity, so only the rate limit could still
  // refuse the next message.
  for (const auto& p : bridge.state().inbound) bridge.complete(p.id);
  message("later");
  EXPECT_EQ(poll().size(), 1u);
}

// GO is handled apart from the capacity check, otherwise an owner with three open requests could
// not confirm anything. No approval exists here, so the code is rejected, with the sender's handle
// as the subject.
TEST_F(Admission, CapacityOfThreeStillHandlesGo) {
  Bridge& bridge = startPolled();
  for (int i = 0; i < 3; ++i) admit("request " + std::to_string(i));
  message("fourth");
  message("GO 12345678");
  const size_t before = mark();
  poll();
  EXPECT_EQ(eventsAfter(before),
            (std::vector<std::string>{"inbound_capacity_limited", "text_confirmation_rejected"}));
  EXPECT_EQ(bridge.state().audit.back().subject, digest(kOwner));
}

// At 601 s the request is past the 600 s limit. Expiry changes its state without an audit entry.
TEST_F(Admission, PendingRequestsExpireAfterTenMinutes) {
  Bridge& bridge = startPolled();
  const std::string id = admit("soon stale");
  now_ += 601;
  const size_t before = mark();
  EXPECT_TRUE(poll().empty());
  EXPECT_TRUE(eventsAfter(before).empty());
  EXPECT_EQ(bridge.state().inbound[0].state, "expired");
  EXPECT_EQ(stopAndLoad().inbound[0].state, "expired");  // saved at the end of the batch
  (void)id;
}

// With the newest row deleted, the database ends before the cursor. The engine is already disabled
// when the error reaches the caller, so catching it does not let work go on.
TEST_F(Admission, RewoundDatabaseKillsBeforeReporting) {
  Bridge& bridge = startPolled();
  const int64_t row = message("newest");
  poll();
  db_->execute("DELETE FROM chat_message_join WHERE message_id = " + std::to_string(row));
  db_->execute("DELETE FROM message WHERE ROWID = " + std::to_string(row));
  EXPECT_EQ(bridgeError([&] { poll(); }), messages::kRewound);
  EXPECT_FALSE(bridge.state().enabled);
  EXPECT_EQ(bridge.state().audit.back().event, "kill_switch");
}

// The file is noticed by claim, not just by poll. The first operation after it appears kills the
// engine and stops the open request, and later calls meet the same error.
TEST_F(Admission, StopFileStopsTheNextOperation) {
  Bridge& bridge = startPolled();
  const std::string id = admit("work");
  std::ofstream(stateDir_ + "/STOP") << "stop";
  EXPECT_EQ(bridgeError([&] { bridge.claim(id); }), messages::kStopped);
  EXPECT_EQ(bridge.state().audit.back().event, "kill_switch");
  EXPECT_EQ(bridge.state().inbound[0].state, "stopped");
  EXPECT_EQ(bridgeError([&] { poll(); }), messages::kStopped);
}

// Work that was under way cannot be resumed after a restart. Attached and reserved requests become
// interrupted, a reply caught in "sending" becomes unknown because it may or may not have gone
// out, and open approvals are revoked. Pending requests and finished states stay as they are.
TEST_F(Admission, RestartRepairsHalfDoneWork) {
  startPolled();
  State seeded = stopAndLoad();
  Inbound attached("a", 1, kOwner, "t", now_);
  attached.state = "attached";
  attached.runID = "run";
  Inbound reserved("r", 2, kOwner, "t", now_);
  reserved.state = "reserved";
  Inbound pending("p", 3, kOwner, "t", now_);
  seeded.inbound = {attached, reserved, pending};
  seeded.outgoing = {{"a:k", "a", digest("x"), 1, now_, "sending"},
                     {"a:j", "a", digest("y"), 1, now_, "submitted"}};
  for (const char* state : {"pending", "ready", "authenticating", "declined", "consumed"}) {
    Approval approval;
    approval.id = state;
    approval.state = state;
    seeded.approvals.push_back(approval);
  }
  saveLedger(seeded);
  Bridge& bridge = start();
  const State& s = bridge.state();
  EXPECT_EQ(s.inbound[0].state, "interrupted");
  EXPECT_EQ(s.inbound[1].state, "interrupted");
  EXPECT_EQ(s.inbound[2].state, "pending");
  EXPECT_EQ(s.outgoing[0].state, "unknown");
  EXPECT_EQ(s.outgoing[1].state, "submitted");
  std::vector<std::string> approvals;
  for (const auto& a : s.approvals) approvals.push_back(a.state);
  EXPECT_EQ(approvals, (std::vector<std::string>{"revoked", "revoked", "revoked", "declined", "consumed"}));
  EXPECT_EQ(s.audit.back().event, "started");
  EXPECT_EQ(stopAndLoad().inbound[0].state, "interrupted");  // the repair was saved
}

TEST_F(Admission, AuditKeepsTheLast4096Entries) {
  start();
  State seeded = stopAndLoad();
  std::string previous = seeded.audit.back().hash;
  // Fills the chain by hand up to 4095 linked entries, so that the next start adds the 4096th and
  // the kill below the 4097th.
  while (seeded.audit.size() < 4095) {
    Audit entry{now_, "inbound_admitted", digest("x"), previous, ""};
    entry.hash = auditHash(entry.previous, entry.at, entry.event, entry.subject);
    previous = entry.hash;
    seeded.audit.push_back(entry);
  }
  const std::string firstHash = seeded.audit[0].hash;
  const std::string secondHash = seeded.audit[1].hash;
  saveLedger(seeded);
  Bridge& bridge = start();  // the 4,096th entry
  ASSERT_EQ(bridge.state().audit.size(), 4096u);
  EXPECT_EQ(bridge.state().audit[0].hash, firstHash);
  bridge.kill();  // the 4,097th drops the oldest
  const auto& audit = bridge.state().audit;
  ASSERT_EQ(audit.size(), 4096u);
  EXPECT_EQ(audit[0].hash, secondHash);
  // After the oldest entry is dropped, the chain no longer begins with zeros. A check of a full
  // ledger has to take the first entry's `previous` as given and verify the links from there.
  EXPECT_EQ(audit[0].previous, firstHash);  // names a dropped entry
  for (size_t i = 1; i < audit.size(); ++i) ASSERT_EQ(audit[i].previous, audit[i - 1].hash) << i;
}

// Without its directory the ledger cannot be saved. The first call reports the storage failure,
// and from then on the engine refuses work as stopped, so it never acts on state that was not
// written.
TEST_F(Admission, SaveFailurePoisonsTheEngine) {
  Bridge& bridge = startPolled();
  message("hello");
  std::filesystem::remove_all(stateDir_);
  EXPECT_EQ(bridgeError([&] { poll(); }), messages::kStorageFailed);
  EXPECT_EQ(bridgeError([&] { poll(); }), messages::kStopped);
  EXPECT_EQ(bridgeError([&] { bridge.claim("x"); }), messages::kStopped);
}

TEST_F(Admission, ListsAreBoundedAtTheEndOfABatch) {
  start();
  State seeded = stopAndLoad();
  // Marks the ledger as already paired. Without a cursor the first poll would start at the current
  // row and admit nothing.
  seeded.cursor = 0;
  for (int i = 0; i < 500; ++i) {
    Inbound done("old" + std::to_string(i), i, kOwner, "", now_);
    // Finished requests take no capacity, so the new message can still be admitted.
    done.state = "done";
    seeded.inbound.push_back(done);
  }
  for (int i = 0; i < 2001; ++i) {
    seeded.outgoing.push_back({"k" + std::to_string(i), "old", digest(std::to_string(i)), 0, now_, "dry_run"});
  }
  for (int i = 0; i < 101; ++i) {
    Approval approval;
    approval.id = std::to_string(i);
    approval.state = "declined";
    seeded.approvals.push_back(approval);
  }
  saveLedger(seeded);
  Bridge& bridge = start();
  message("one more");
  EXPECT_EQ(poll().size(), 1u);
  // Each list is one over its bound and loses its oldest entry: 500 + 1 requests drop "old0", 2001
  // replies drop "k0", and 101 approvals drop "0".
  EXPECT_EQ(bridge.state().inbound.size(), 500u);
  EXPECT_EQ(bridge.state().inbound.back().text, "one more");
  EXPECT_EQ(bridge.state().inbound.front().id, "old1");
  EXPECT_EQ(bridge.state().outgoing.size(), 2000u);
  EXPECT_EQ(bridge.state().outgoing.front().key, "k1");
  EXPECT_EQ(bridge.state().approvals.size(), 100u);
  EXPECT_EQ(bridge.state().approvals.front().id, "1");
}

}  // namespace
}  // namespace zel::bridge::testing
