// "verify" through the built program, its clock stopped at a chosen moment;
// tokens are made inside the test by the same commands (or signed by hand
// where one rule must be shown alone) and share the program's stores.

#include <limits>

#include "booking-approval/tests/InProcess.hpp"
#include "booking-approval/tests/ProgramHarness.hpp"
#include "platform/linux/FileSecretStore.hpp"

namespace zel::approval::testing {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string kAccepted = "{\"ok\":true}";

std::string base64(const Bytes& bytes) {
  return qx::support::base64Encode(bytes.data(), bytes.size());
}

// Tokens come from two sources: `approved` goes through the approve command, while `tokenOf` signs
// a body built from `claimsFor`, which also allows claims that approve would not issue. Either way
// `withToken` joins the token to an envelope and `verify` hands both to the built program.
class Verify : public ProgramHarness {
 protected:
  void SetUp() override {
    ProgramHarness::SetUp();
    secrets_ = std::make_unique<qx::platform::FileSecretStore>(
        qx::platform::FileSecretStore::defaultRoot());
    app_ = std::make_unique<InProcess>(*secrets_);
  }

  // A new key that signs whatever the test asks.
  qx::platform::VaultKey& freshKey() {
    // The fixture keeps both the context and the key, so the returned reference stays valid until
    // the test ends. Later calls may grow the vectors, but that moves only the pointers, not the
    // keys.
    contexts_.push_back(app_->auth.newContext());
    contexts_.back()->evaluate("sign", [](bool) {});
    keys_.push_back(app_->keys.ephemeralKey(*contexts_.back()));
    return *keys_.back();
  }

  // The token body a fresh approval of `envelope` issued at `issuedAt` carries.
  static Json claimsFor(const Json& envelope, int64_t issuedAt) {
    // The digest is computed from the canonical text instead of being copied from the envelope, so
    // an altered digest in the envelope does not reach the token.
    const std::string canonical = envelope[p::kCanonical];
    return Json{{p::kAction, qx::support::parseJson(canonical)[p::kAction]},
                {p::kDigest, qx::support::sha256Hex(canonical)},
                {p::kExpiresAt, envelope[p::kExpiresAt]},
                {p::kIssuedAt, issuedAt},
                {p::kNonce, envelope[p::kNonce]},
                {p::kOwner, ::getuid()},
                {p::kRunId, envelope[p::kRunId]}};
  }

  static Json tokenOf(const std::string& body, qx::platform::VaultKey& key) {
    // Signs the raw body and encodes it separately. The signing result is dereferenced unchecked,
    // so the key must be able to sign.
    return Json{{p::kBody, qx::support::base64Encode(body)},
                {p::kPublicKey, base64(key.publicKey())},
                {p::kSignature, base64(*key.sign(body))}};
  }

  // A token from the approve command, run inside the test at noon.
  Json approved(const Json& envelope, uint32_t owner = ::getuid()) {
    // Set on every call, so an owner passed for one token does not carry over to the next.
    app_->services.owner = owner;
    const Answer answer = app_->run(p::kApprove, envelope);
    EXPECT_EQ(answer.status, 0) << answer.text;
    return qx::support::parseJson(answer.text)[p::kToken];
  }

  // Takes the envelope by value, leaving the caller's copy without a token for reuse.
  static Json withToken(Json envelope, const Json& token) {
    envelope[p::kToken] = token;
    return envelope;
  }

  qx::support::ProcessResult verify(const Json& input) const {
    return run({"verify"}, input.dump(), kNoon);
  }

  std::unique_ptr<qx::platform::FileSecretStore> secrets_;
  std::unique_ptr<InProcess> app_;
  // Declared before `keys_`, so the keys are destroyed before the contexts they were made with.
  std::vector<std::unique_ptr<qx::platform::AuthContext>> contexts_;
  std::vector<std::unique_ptr<qx::platform::VaultKey>> keys_;
};

TEST_F(Verify, EnvelopeRulesHoldAtTheirBoundaries) {
  const std::string canonical = qx::support::writeJson(bookAction());
  Json upperDigest = envelopeFor(canonical, kNoon + 60000);
  for (auto& c : upperDigest[p::kDigest].get_ref<std::string&>())
    c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* name;
    Json envelope;
    bool accepted;
  };
  // With the clock at kNoon, an expiry must lie after now and at most 120000 ms ahead: kNoon +
  // 120000 passes, while kNoon + 120001 and kNoon itself do not. A run needs at least 8
  // characters, so "run-2025" passes and "run-202" fails.
  const Case cases[] = {
      {"expires 120000 ms ahead", envelopeFor(canonical, kNoon + 120000), true},
      {"expires 120001 ms ahead", envelopeFor(canonical, kNoon + 120001), false},
      {"expires now", envelopeFor(canonical, kNoon), false},
      {"expired", envelopeFor(canonical, kNoon - 1), false},
      {"upper-case digest", upperDigest, false},
      {"8-character run", envelopeFor(canonical, kNoon + 60000, "run-2025"), true},
      {"7-character run", envelopeFor(canonical, kNoon + 60000, "run-202"), false},
      {"run with a dot", envelopeFor(canonical, kNoon + 60000, "run.2025-03-14"), false},
  };
  // Every token is properly signed over claims built from its own envelope, so no refusal here
  // comes from a bad signature or from a token meant for another booking.
  qx::platform::VaultKey& key = freshKey();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json token = tokenOf(qx::support::writeJson(claimsFor(c.envelope, kNoon)), key);
    expectAnswer(verify(withToken(c.envelope, token)), c.accepted ? 0 : 1,
                 c.accepted ? kAccepted : kRefusal);
  }
}

TEST_F(Verify, InputIsReadUpTo65536Bytes) {
  const Json envelope = envelopeFor(bookAction(), kNoon + 60000);
  const std::string input = withToken(envelope, approved(envelope)).dump();
  // Guards the subtraction below, which is unsigned and would wrap around for a longer input.
  ASSERT_LT(input.size(), 65536u);
  // Trailing spaces do not change the JSON, so only the length differs between the two runs: 65536
  // bytes are accepted, 65537 refused.
  const std::string largest = input + std::string(65536 - input.size(), ' ');
  expectAnswer(run({"verify"}, largest, kNoon), 0, kAccepted);
  expectAnswer(run({"verify"}, largest + " ", kNoon), 1, kRefusal);
}

TEST_F(Verify, TokensAreRefusedWhenAnythingDiffers) {
  const Json envelope = envelopeFor(bookAction(), kNoon + 60000);
  const Json token = approved(envelope);
  const std::string body = decodeBase64(token[p::kBody]);
  // Keeps the original key and signature, so any changed byte of the body leaves the signature
  // wrong.
  auto withBody = [&](const std::string& changed) {
    Json other = token;
    other[p::kBody] = qx::support::base64Encode(changed);
    return other;
  };
  auto withMember = [&](const std::string& key, Json value) {
    Json other = token;
    other[key] = std::move(value);
    return other;
  };
  // Signs again with a new key, so the signature is valid and the issue time alone decides. An age
  // of exactly 120000 ms still passes; 121000 ms does not.
  auto issuedAt = [&](int64_t at) {
    return tokenOf(qx::support::writeJson(claimsFor(envelope, at)), freshKey());
  };
  // Also signed anew after the change. The owner claim is compared as a number: for user 1000,
  // 1000.0 is accepted and 1000.5 refused.
  auto withClaim = [&](std::string_view key, Json value) {
    Json claims = claimsFor(envelope, kNoon);
    claims[std::string(key)] = std::move(value);
    return tokenOf(qx::support::writeJson(claims), freshKey());
  };
  // The envelope still expires at kNoon + 60000 while the signed claim says kNoon, so a live
  // envelope cannot carry a token that has run out.
  Json laterExpiry = claimsFor(envelope, kNoon);
  laterExpiry[p::kExpiresAt] = kNoon;
  Bytes shortKey;
  ASSERT_TRUE(qx::support::base64Decode(token[p::kPublicKey].get<std::string>(), shortKey));
  // Drops the first byte of the 65-byte point, leaving 64 bytes that are still valid Base64 once
  // encoded.
  shortKey.erase(shortKey.begin());
  Json noSignature = token;
  noSignature.erase(p::kSignature);
  std::string changedBody = body;
  // The search lands on issuedAt, because expiresAt holds kNoon + 60000. Replacing 13 characters
  // relies on kNoon having 13 digits; the body then stays well-formed JSON with only its signature
  // broken.
  changedBody.replace(changedBody.find(std::to_string(kNoon)), 13, std::to_string(kNoon - 1000));
  Json changedAction = bookAction();
  changedAction[p::kMerchant] = "Hotel Rosso";

  struct Case {
    const char* name;
    Json input;
    bool accepted;
  };
  const Case cases[] = {
      {"the token as issued", withToken(envelope, token), true},
      {"a changed byte of the body", withToken(envelope, withBody(changedBody)), false},
      {"the body re-encoded", withToken(envelope, withBody(qx::support::parseJson(body).dump(1))),
       false},
      {"another run",
       withToken(envelopeFor(qx::support::writeJson(bookAction()), kNoon + 60000, "run-2025-03-15"),
                 token),
       false},
      {"another nonce",
       withToken(envelopeFor(qx::support::writeJson(bookAction()), kNoon + 60000, kRunId,
                             std::string(64, 'b')),
                 token),
       false},
      {"another action", withToken(envelopeFor(changedAction, kNoon + 60000), token), false},
      {"another owner", withToken(envelope, approved(envelope, ::getuid() + 1)), false},
      {"120 s after issue", withToken(envelope, issuedAt(kNoon - 120000)), true},
      {"121 s after issue", withToken(envelope, issuedAt(kNoon - 121000)), false},
      {"issued in the future", withToken(envelope, issuedAt(kNoon + 1000)), false},
      // now - issuedAt does not fit in 64 bits.
      {"issued at -2^63",
       withToken(envelope, issuedAt(std::numeric_limits<int64_t>::min())), false},
      {"an owner with a fraction",
       withToken(envelope, withClaim(p::kOwner, static_cast<double>(::getuid()) + 0.5)), false},
      {"an owner as a whole number with a point",
       withToken(envelope, withClaim(p::kOwner, static_cast<double>(::getuid()))), true},
      {"its own expiry passed",
       withToken(envelope, tokenOf(qx::support::writeJson(laterExpiry), freshKey())), false},
      {"a 64-byte public key",
       withToken(envelope, withMember(std::string(p::kPublicKey), base64(shortKey))), false},
      {"no signature", withToken(envelope, noSignature), false},
      {"a member that is not text", withToken(envelope, withMember("extra", 1)), false},
      {"a body that is not Base64", withToken(envelope, withMember(std::string(p::kBody), "e30")),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectAnswer(verify(c.input), c.accepted ? 0 : 1, c.accepted ? kAccepted : kRefusal);
  }
}

TEST_F(Verify, PaymentBookingsNeedThisMachinesPayKey) {
  const Json envelope = envelopeFor(payingBookAction(), kNoon + 60000);
  const std::string claims = qx::support::writeJson(claimsFor(envelope, kNoon));
  // Correctly signed over the right claims, so the signing key is the only thing wrong with this
  // token.
  const Json otherKey = tokenOf(claims, freshKey());
  expectAnswer(verify(withToken(envelope, otherKey)), 1, kRefusal);  // nothing enrolled

  // Enrolls through the in-process app; the program then finds the key in the store they share.
  ASSERT_EQ(app_->runText(p::kPayKey, "{}").status, 0);
  expectAnswer(verify(withToken(envelope, otherKey)), 1,
               kRefusal);  // a valid signature, but not the pay key
  // The same envelope passes once approve signs it with the enrolled key.
  expectAnswer(verify(withToken(envelope, approved(envelope))), 0, kAccepted);
}

}  // namespace
}  // namespace zel::approval::testing
