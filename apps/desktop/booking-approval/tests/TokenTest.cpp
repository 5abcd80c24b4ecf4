/*
 * Runs the approve, payKey and verify commands inside the test process and checks their answers
 * against a fake secret store that counts additions. Ordinary approvals must be signed by a key
 * made for that one approval and leave the store untouched, while payment approvals must be signed
 * by the single enrolled key. Failure cases expect the fixed refusal text, and the addition count
 * shows whether a key was enrolled on the way. Some tests build extra apps on the fixture's store,
 * so whatever one case changes in the store carries over to the next.
 */
#include "booking-approval/tests/InProcess.hpp"
#include "platform/testing/FakeSecretStore.hpp"

namespace zel::approval::testing {
namespace {

using Bytes = std::vector<uint8_t>;

class Tokens : public ::testing::Test {
 protected:
  // A non-zero status is recorded without ending the test, so the answer text is parsed either
  // way.
  Json approve(const Json& action) {
    const Answer answer = app_.run(p::kApprove, envelopeFor(action, kNoon + 60000));
    EXPECT_EQ(answer.status, 0) << answer.text;
    return qx::support::parseJson(answer.text);
  }
  Bytes bytesOf(const Json& text) {
    const std::string decoded = decodeBase64(text);
    return Bytes(decoded.begin(), decoded.end());
  }

  // Must stay above `app_`, which is constructed from it and has to be destroyed first.
  qx::platform::FakeSecretStore secrets_;
  InProcess app_{secrets_};
};

TEST_F(Tokens, BodyIsCompactSortedAndExactlyWhatIsSigned) {
  app_.services.owner = 4242;
  const Json answer = approve(bookAction());
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[p::kOk], true);
  const Json& token = answer[p::kToken];
  ASSERT_EQ(token.size(), 3u);

  // The expected body is spelled out by hand to pin its bytes: members in alphabetical order, no
  // spaces, and a digest taken over the canonical action text.
  const std::string canonical = qx::support::writeJson(bookAction());
  const std::string body = decodeBase64(token[p::kBody]);
  EXPECT_EQ(body, "{\"action\":\"book\",\"digest\":\"" + qx::support::sha256Hex(canonical) +
                      "\",\"expiresAt\":" + std::to_string(kNoon + 60000) +
                      ",\"issuedAt\":" + std::to_string(kNoon) + ",\"nonce\":\"" + kNonce +
                      "\",\"owner\":4242,\"runId\":\"" + kRunId + "\"}");

  const Bytes publicKey = bytesOf(token[p::kPublicKey]);
  EXPECT_EQ(publicKey.size(), qx::platform::kP256PointSize);
  const auto verifier = app_.keys.importPublicKey(publicKey);
  ASSERT_TRUE(verifier);
  // The signature covers the decoded body bytes, not their Base64 form.
  EXPECT_TRUE(verifier->verify(body, bytesOf(token[p::kSignature])));
  EXPECT_EQ(answer.dump().find('\n'), std::string::npos);
}

TEST_F(Tokens, EveryOrdinaryApprovalHasAFreshKey) {
  const Json first = approve(bookAction());
  const Json second = approve(bookAction());
  EXPECT_NE(first[p::kToken][p::kPublicKey], second[p::kToken][p::kPublicKey]);
  // The pay key is not even looked up for a booking without payment.
  EXPECT_EQ(app_.vault.payKeyLookups(), 0);
  EXPECT_EQ(secrets_.adds(), 0u);
}

TEST_F(Tokens, PaymentsAreSignedOnlyByTheEnrolledPayKey) {
  const Json envelope = envelopeFor(payingBookAction(), kNoon + 60000);
  EXPECT_EQ(app_.run(p::kApprove, envelope).text, kRefusal);  // nothing enrolled yet
  EXPECT_EQ(secrets_.adds(), 0u);

  const Answer enrolled = app_.runText(p::kPayKey, "{}");
  ASSERT_EQ(enrolled.status, 0) << enrolled.text;
  const Json payKey = qx::support::parseJson(enrolled.text);
  ASSERT_EQ(payKey.size(), 2u);
  EXPECT_EQ(app_.auth.attempts().back().reason, p::kPayKeyReason);
  EXPECT_EQ(app_.auth.attempts().back().fallbackTitle, "");
  EXPECT_EQ(app_.runText(p::kPayKey, "{\"ignored\":1}").text, enrolled.text);  // the same key after
  // Still one addition after two calls: the second call read the enrolled key back.
  EXPECT_EQ(secrets_.adds(), 1u);

  // `approve` builds its own envelope from the same action and expiry, which is why its token also
  // fits `envelope` below.
  const Json token = approve(payingBookAction())[p::kToken];
  EXPECT_EQ(token[p::kPublicKey], payKey[p::kPublicKey]);
  Json verifyInput = envelope;
  verifyInput[p::kToken] = token;
  EXPECT_EQ(app_.run(p::kVerify, verifyInput).text, "{\"ok\":true}");
}

// payKey answered success for an item with one byte changed anywhere but
// its first point byte; every later payment then refused.
TEST_F(Tokens, PayKeyRefusesADamagedItemAndMakesNoOther) {
  const Answer enrolled = app_.runText(p::kPayKey, "{}");
  ASSERT_EQ(enrolled.status, 0) << enrolled.text;
  const std::string service = payKeyTag();
  const std::string account(qx::platform::OpenSslKeyVault::kPayKeyAccount);
  const Bytes original = *secrets_.value(service, account);
  auto flipped = [&](size_t offset) {
    Bytes changed = original;
    // Flips only the lowest bit, so the item keeps its length and differs in one byte.
    changed[offset] ^= 0x01;
    return changed;
  };
  Bytes appended = original;
  appended.push_back(0x00);
  // magic 0..3, point 4..68, salt 69..84, nonce 85..96, sealed key, tag: the last 16
  const struct {
    // Offset 10 falls in the point (4..68), 75 in the salt (69..84), 90 in the nonce (85..96), and
    // size - 3 in the closing 16-byte tag.
    const char* name;
    Bytes item;
  } cases[] = {
      {"point", flipped(10)},       {"salt", flipped(75)},
      {"nonce", flipped(90)},       {"ciphertext", flipped(120)},
      {"tag", flipped(original.size() - 3)}, {"an appended byte", appended},
  };
  const Json payment = envelopeFor(payingBookAction(), kNoon + 60000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    secrets_.put(service, account, c.item);
    EXPECT_EQ(app_.runText(p::kPayKey, "{}").text, kRefusal);
    EXPECT_EQ(app_.run(p::kApprove, payment).text, kRefusal);
    // The damaged item must still be there, neither repaired nor replaced by a new key.
    EXPECT_EQ(secrets_.value(service, account), c.item);
  }
  EXPECT_EQ(secrets_.adds(), 1u);
  // With the original bytes back, the same app answers as before, so a refusal leaves no lasting
  // state behind.
  secrets_.put(service, account, original);
  EXPECT_EQ(app_.runText(p::kPayKey, "{}").text, enrolled.text);
}

TEST_F(Tokens, PayKeyRefusesWithoutAPassedTouchIdOrAReadableStore) {
  struct Case {
    const char* name;
    std::function<void(InProcess&)> arrange;
    std::string input;
  };
  const Case cases[] = {
      {"no input", [](InProcess&) {}, ""},
      {"input not an object", [](InProcess&) {}, "[]"},
      {"no Touch ID", [](InProcess& app) { app.auth.setBiometry(qx::platform::Biometry::kNone); },
       "{}"},
      {"owner fails", [](InProcess& app) { app.auth.setOwnerPasses(false); }, "{}"},
      {"store unreadable", [this](InProcess&) { secrets_.failReads(true); }, "{}"},
      {"key not made", [](InProcess& app) { app.vault.failKeyCreation(true); }, "{}"},
  };
  for (const auto& c : cases) {
    // A new app for each case keeps the biometry, owner and vault settings from leaking into the
    // next one.
    InProcess app(secrets_);
    c.arrange(app);
    EXPECT_EQ(app.runText(p::kPayKey, c.input).text, kRefusal) << c.name;
    // The store is shared by all cases, so its read failure has to be lifted here; otherwise "key
    // not made" would be refused for the wrong reason.
    secrets_.failReads(false);
  }
  EXPECT_EQ(secrets_.adds(), 0u);
}

TEST_F(Tokens, PlatformFailuresEndInTheRefusal) {
  // Key creation, signing and public key export fail one at a time. The action carries no payment,
  // so no enrolled key is needed to reach them.
  const std::function<void(qx::platform::testing::FaultyKeyVault&)> failures[] = {
      [](auto& vault) { vault.failKeyCreation(true); },
      [](auto& vault) { vault.failSigning(true); },
      [](auto& vault) { vault.failPublicKeys(true); },
  };
  for (const auto& fail : failures) {
    InProcess app(secrets_);
    fail(app.vault);
    const Answer answer = app.run(p::kApprove, envelopeFor(bookAction(), kNoon + 60000));
    EXPECT_EQ(answer.status, 1);
    EXPECT_EQ(answer.text, kRefusal);
  }
}

}  // namespace
}  // namespace zel::approval::testing
