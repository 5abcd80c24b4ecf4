/*
 * Checks the records the bridge stores and the rules for building, comparing and encoding them.
 * Configuration::create normalises what a person enters, while validate accepts only values that
 * are already normalised. canonical writes a record as JSON with sorted keys, and decode reads it
 * back or fails as a whole. sampleTransaction and sampleState supply filled records for the
 * encoding tests.
 */
#include "imessage-bridge/BridgeCore/Models.hpp"

#include <gtest/gtest.h>

#include "BridgeErrorOf.hpp"

#include <cmath>

#include "SampleTransaction.hpp"
#include "support/Uuid.hpp"

namespace zel::bridge {
namespace {

using zel::bridge::testing::bridgeError;

using qx::support::Json;
using qx::support::parseJson;
using qx::support::writeJson;

// Handles are trimmed and lower-cased while being stored, in the order given. Two calls with the
// same handle still get different generations.
TEST(ConfigurationCreate, AcceptsAndCanonicalisesHandles) {
  const auto c =
      Configuration::create("contact", {" +15555550100 ", "Owner.Name+Tag@Example.COM"}, 1.5);
  EXPECT_EQ(c.handles, (std::vector<std::string>{"+15555550100", "owner.name+tag@example.com"}));
  EXPECT_EQ(c.version, 1);
  EXPECT_EQ(c.mode, "contact");
  EXPECT_EQ(c.consentedAt, 1.5);
  EXPECT_TRUE(qx::support::isUpperUuid(c.generation)) << c.generation;
  EXPECT_NE(Configuration::create("contact", {"+15555550100"}, 1).generation, c.generation);
  EXPECT_NO_THROW(c.validate());
}

TEST(ConfigurationCreate, RejectsWithTheRightMessage) {
  // "@example.com" is 12 bytes, so 243 letters make an address of 255 bytes and 242 letters make
  // one of 254, on either side of the limit.
  const std::string longLocal(255 - std::string("@example.com").size(), 'a');
  const std::string validLongLocal(254 - std::string("@example.com").size(), 'a');
  struct Case {
    const char* mode;
    std::vector<std::string> handles;
    std::string_view message;  // empty: accepted
  };
  // The checks run in order. Mode and handle count come first and share one message, then the form
  // of each handle. Duplicates are found after normalising, so addresses that differ only in case
  // or surrounding space collide. Own mode takes exactly one handle, and the others take one to
  // four.
  const Case cases[] = {
      {"own", {"+15555550100", "+15555550101"}, messages::kChooseMode},
      {"contact",
       {"+15555550100", "+15555550101", "+15555550102", "+15555550103", "+15555550104"},
       messages::kChooseMode},
      {"friends", {"+15555550100"}, messages::kChooseMode},
      {"self", {}, messages::kChooseMode},
      {"self", {"+15555550100", "+15555550101", "+15555550102", "+15555550103"}, ""},
      {"own", {"+15555550100"}, ""},
      {"self", {"+05555550100"}, messages::kHandleForm},       // leading zero
      {"self", {"+1555555"}, messages::kHandleForm},           // 7 digits
      {"self", {"+12345678"}, ""},                             // 8 digits
      {"self", {"+123456789012345"}, ""},                      // 15 digits
      {"self", {"+1234567890123456"}, messages::kHandleForm},  // 16 digits
      {"self", {"+1 555 555 0100"}, messages::kHandleForm},
      {"self", {"owner@example"}, messages::kHandleForm},  // no dot after the at sign
      {"self", {"Owner <owner@example.com>"}, messages::kHandleForm},
      {"self", {"owner@*.com"}, messages::kHandleForm},
      {"self", {"a`b{c}|~@example.com"}, ""},
      {"self", {longLocal + "@example.com"}, messages::kHandleForm},  // 255 bytes
      {"self", {validLongLocal + "@example.com"}, ""},                // 254 bytes
      {"self", {"Owner@Example.com", " owner@example.com"}, messages::kDuplicateHandles},
      {"contact", {"+15555550100", "+15555550100\n"}, messages::kDuplicateHandles},
      {"own", {"bad"}, messages::kHandleForm},  // mode passes first, then the handle
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridgeError([&] { Configuration::create(c.mode, c.handles, 1); }), c.message)
        << c.mode << " " << (c.handles.empty() ? "" : c.handles[0]);
  }
}

// Unlike create, validate does not repair anything: a handle that create would have trimmed or
// lower-cased is refused when it is found in a stored configuration.
TEST(ConfigurationValidate, StoredConfigurationMustBeCurrentAndCanonical) {
  const Configuration good = Configuration::create("self", {"+15555550100"}, 100);
  struct Case {
    std::function<void(Configuration&)> change;
    std::string_view message;
  };
  // NAN has its own case because comparisons with it are false, so a simple test for "zero or
  // less" would let it through. The last handle, +1555, is already normalised but too short, and
  // so fails on form.
  const Case cases[] = {
      {[](Configuration& c) { c.consentedAt = 0; }, messages::kOnboardAgain},
      {[](Configuration& c) { c.consentedAt = NAN; }, messages::kOnboardAgain},
      {[](Configuration& c) { c.version = 2; }, messages::kOnboardAgain},
      {[](Configuration& c) { c.generation.clear(); }, messages::kOnboardAgain},
      {[](Configuration& c) { c.handles = {"Owner@Example.com"}; }, messages::kHandlesNotCanonical},
      {[](Configuration& c) { c.handles = {" +15555550100"}; }, messages::kHandlesNotCanonical},
      {[](Configuration& c) {
         c.mode = "own";
         c.handles.push_back("+15555550101");
       },
       messages::kChooseMode},
      {[](Configuration& c) { c.handles = {"+1555"}; }, messages::kHandleForm},
  };
  for (const auto& c : cases) {
    // Works on a copy, so each case starts from a valid configuration.
    Configuration changed = good;
    c.change(changed);
    EXPECT_EQ(bridgeError([&] { changed.validate(); }), c.message);
  }
}

TEST(Digest, Sha256OfUtf8Bytes) {
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest("é").size(), 64u);
  // The two strings look alike, but one uses a single code point and the other a letter with a
  // combining accent. Their digests differ because the bytes are hashed without Unicode
  // normalisation.
  EXPECT_NE(digest("é"), digest("e\u0301"));
}

TEST(SameAddress, NormalisesPrefixesCaseAndPhonePunctuation) {
  struct Case {
    std::optional<std::string> a;
    std::string b;
    bool same;
  };
  // A missing or empty address matches nothing, not even another empty one. The prefixes E: and p:
  // are removed, but an unknown one such as x: stays and prevents a match. No-break spaces and
  // hyphens are dropped from phone numbers like ordinary ones.
  const Case cases[] = {
      {std::nullopt, "", false},
      {std::string(""), "", false},
      {std::nullopt, "+15555550100", false},
      {std::string("E:Owner@Example.COM"), "owner@example.com", true},
      {std::string("p:+1 (555) 555-0100"), "+15555550100", true},
      {std::string(" +1\u00a0555\u2011555\u20110100\n"), "+15555550100", true},
      {std::string("+\u0661\u0662"), "+\u0661\u0662", true},  // Arabic-Indic digits kept
      {std::string("+\u0661\u0662"), "+12", false},
      {std::string("owner@example.com"), "other@example.com", false},
      {std::string("+15555550100"), "+15555550101", false},
      {std::string("x:+1555"), "+1555", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameAddress(c.a, c.b), c.same) << c.a.value_or("<absent>") << " vs " << c.b;
  }
  EXPECT_EQ(plainAddress("p:+1 (555) 555-0100"), "+15555550100");
  EXPECT_EQ(plainAddress(" E:Me@X.org "), "me@x.org");
}

// The shared sample with this file's values: a quoted two-line item, a slash
// in an exposure's terms and a fractional expiry for the encodings below.
Transaction sampleTransaction() {
  Transaction t = testing::sampleTransaction(1766000000.5);
  t.item = "Dinner \"tasting\" menu\n2 seats";
  t.totalMinor = 12050;
  t.exposures = {{"deposit", 2500, "a/b"},
                 {"hold", 0, "none"},
                 {"cancellation", 5000, "24h"},
                 {"no_show", 12050, "full"}};
  t.terms = "Non-refundable deposit";
  t.quoteID = "Q-1";
  return t;
}

// Fills the nested lists and most optional fields. The first inbound message has a runID and the
// second has none, so the encodings cover a present and an absent optional in the same list.
State sampleState() {
  State s("A2B7E0C4-1D2E-4F3A-9B8C-0D1E2F3A4B5C");
  s.cursor = 42;
  Inbound first("id-1", 40, "+15555550100", "book a table ✓", 1766000000.125);
  first.state = "attached";
  first.runID = "run-1";
  s.inbound = {first, Inbound("id-2", 41, "+15555550100", "second", 1766000001)};
  s.outgoing = {{"key-1", "id-1", digest("hi"), 41, 1766000002.75, "dry_run"}};
  s.pilotTuneupAttempt = "submitted";
  Approval a;
  a.id = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
  a.code = "0F1E2D3C";
  a.nonce = "11111111-2222-4333-8444-555555555555";
  a.generation = s.generation;
  a.inboundID = "id-1";
  a.action = sampleTransaction();
  a.actionDigest = digest("x");
  a.textConfirmedAt = 1766000003;
  a.state = "pending";
  s.approvals = {a};
  // The second address has an empty list, which has to survive encoding as an empty list.
  s.incomingTimes = {{"+15555550100", {1766000000.125, 1766000001}}, {"a@b.co", {}}};
  s.outgoingTimes = {{"+15555550100", {1766000002.75}}};
  s.audit = {{1766000000, "started", digest("g"), std::string(64, '0'), digest("h")}};
  return s;
}

TEST(Canonical, ExamplesAndKeyOrder) {
  // The slash is written unescaped, and in the next example a whole-number time is written without
  // a decimal point.
  EXPECT_EQ(canonical(Exposure{"hold", 2500, "a/b"}),
            R"({"kind":"hold","minor":2500,"terms":"a/b"})");
  EXPECT_EQ(canonical(Inbound("i", 7, "h", "t", 1700000000)),
            R"({"at":1700000000,"handle":"h","id":"i","rowID":7,"state":"pending","text":"t"})");

  // Re-writing any encoding through a sorted-keys writer must not move a
  // single byte: that proves the key order at every level.
  const State s = sampleState();
  const std::string encoded = canonical(s);
  EXPECT_EQ(writeJson(parseJson(encoded)), encoded);
  EXPECT_EQ(canonical(sampleTransaction()), writeJson(parseJson(canonical(sampleTransaction()))));
}

TEST(Canonical, AbsentOptionalsAreLeftOut) {
  // Absent optionals such as cursor vanish from the output, while empty lists and maps are still
  // written.
  const std::string empty = canonical(State("G"));
  EXPECT_EQ(empty, R"({"approvals":[],"audit":[],"enabled":true,"generation":"G","inbound":[],)"
                   R"("incomingTimes":{},"outgoing":[],"outgoingTimes":{},"version":1})");
  Approval a = sampleState().approvals[0];
  a.textConfirmedAt.reset();
  const Json json = parseJson(canonical(a));
  EXPECT_FALSE(json.contains("textConfirmedAt"));
  EXPECT_FALSE(json.contains("biometricAt"));
  a.biometricAt = 5;
  EXPECT_TRUE(parseJson(canonical(a)).contains("biometricAt"));
}

TEST(Canonical, StableForEqualValuesAndFailsOnNonFiniteTime) {
  EXPECT_EQ(canonical(sampleState()), canonical(sampleState()));
  State s = sampleState();
  // JSON has no way to write infinity, so encoding has to throw. One bad time deep inside the
  // state is enough to fail the whole record.
  s.audit[0].at = INFINITY;
  EXPECT_THROW(canonical(s), std::domain_error);
}

TEST(Decode, RoundTripsEveryRecord) {
  const State s = sampleState();
  EXPECT_EQ(decodeText<State>(canonical(s)), s);
  const Configuration c = Configuration::create("contact", {"+15555550100"}, 7.25);
  EXPECT_EQ(decodeText<Configuration>(canonical(c)), c);
}

TEST(Decode, OptionalsMayBeNullOrMissingAndUnknownKeysAreIgnored) {
  // rowID arrives as 5.0 and is accepted because it has no fractional part. A null runID reads as
  // absent.
  const Inbound i = decodeText<Inbound>(
      R"({"id":"i","rowID":5.0,"handle":"h","text":"t","at":1,"state":"pending","runID":null,"extra":[1]})");
  EXPECT_EQ(i.rowID, 5);
  EXPECT_FALSE(i.runID);
  const State s = decodeText<State>(
      R"({"version":1,"generation":"G","enabled":false,"cursor":null,"inbound":[],"outgoing":[],)"
      R"("approvals":[],"incomingTimes":{},"outgoingTimes":{},"audit":[]})");
  EXPECT_FALSE(s.cursor);
  EXPECT_FALSE(s.enabled);
}

TEST(Decode, AnyMismatchFailsTheWholeRecord) {
  const Json good = parseJson(canonical(sampleState()));
  // Each entry spoils one value, some of them several levels down. 4.5 is refused as a cursor,
  // null is refused for the required generation, and 18446744073709551615 is 2^64-1, beyond a
  // signed 64-bit integer.
  const std::vector<std::function<void(Json&)>> breaks = {
      [](Json& j) { j.erase("enabled"); },
      [](Json& j) { j["enabled"] = 1; },
      [](Json& j) { j["generation"] = nullptr; },
      [](Json& j) { j["cursor"] = "42"; },
      [](Json& j) { j["cursor"] = 4.5; },
      [](Json& j) { j["inbound"][1].erase("state"); },
      [](Json& j) { j["approvals"][0]["action"]["exposures"][2]["minor"] = "5000"; },
      [](Json& j) { j["approvals"][0]["textConfirmedAt"] = "soon"; },
      [](Json& j) { j["incomingTimes"]["+15555550100"] = 3; },
      [](Json& j) { j["audit"] = Json::object(); },
      [](Json& j) { j["version"] = 18446744073709551615u; },
  };
  for (size_t n = 0; n < breaks.size(); ++n) {
    // A fresh copy for each entry keeps the damage from adding up, so a failure points at one
    // change.
    Json broken = good;
    breaks[n](broken);
    EXPECT_THROW(decode<State>(broken), DecodeError) << n;
  }
  // An array is valid JSON but not a record, and "{" is not valid JSON. Both end in the same error
  // type.
  EXPECT_THROW(decodeText<State>("[]"), DecodeError);
  EXPECT_THROW(decodeText<State>("{"), DecodeError);
}

TEST(Decode, TheParserRulesHold) {
  const std::string good = canonical(sampleTransaction());
  // Swaps the number after totalMinor for any text. This relies on totalMinor being the last key
  // in sorted order: everything up to the next closing brace is replaced, so a key sorting after
  // it would be overwritten as well.
  const auto withTotal = [&](const std::string& total) {
    std::string text = good;
    const std::string key = R"("totalMinor":)";
    const size_t at = text.find(key) + key.size();
    return text.replace(at, text.find('}', at) - at, total);
  };
  // The smallest signed 64-bit value decodes exactly. One below it, and one above the largest,
  // must fail rather than wrap or be rounded.
  EXPECT_EQ(decodeText<Transaction>(withTotal("-9223372036854775808")).totalMinor, INT64_MIN);
  EXPECT_THROW(decodeText<Transaction>(withTotal("-9223372036854775809")), DecodeError);
  EXPECT_THROW(decodeText<Transaction>(withTotal("9223372036854775808")), DecodeError);
  // A repeated key: only the last value counts, even where an earlier one
  // would not decode.
  const Transaction t = decodeText<Transaction>(R"({"totalMinor":"many",)" + good.substr(1));
  EXPECT_EQ(t, sampleTransaction());
  // The reverse of the case above: the valid quoteID comes first and the null last, so the null
  // counts and the required field fails.
  EXPECT_THROW(decodeText<Transaction>(good.substr(0, good.size() - 1) + R"(,"quoteID":null})"),
               DecodeError);
  // The text has to end with the record, and even a single zero byte after it is an error.
  EXPECT_THROW(decodeText<Transaction>(good + std::string(1, '\0')), DecodeError);
  // The key x is unknown and would otherwise be ignored, but 600 nested arrays go beyond the depth
  // the parser accepts.
  EXPECT_THROW(decodeText<Transaction>(good.substr(0, good.size() - 1) + R"(,"x":)" +
                                       std::string(600, '[') + std::string(600, ']') + "}"),
               DecodeError);
}

TEST(Transaction, EqualityComparesExposuresInOrder) {
  const Transaction a = sampleTransaction();
  Transaction b = a;
  EXPECT_EQ(a, b);
  // Both lists still hold the same exposures, so only their order makes the transactions unequal.
  std::swap(b.exposures[0], b.exposures[1]);
  EXPECT_NE(a, b);
  b = a;
  // At this size neighbouring doubles are well under a microsecond apart, so adding a millisecond
  // does change the value, and equality allows no tolerance for it.
  b.expiresAt += 0.001;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zel::bridge
