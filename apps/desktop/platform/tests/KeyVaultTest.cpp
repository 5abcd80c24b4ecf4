/*
 * Checks that the vault hands out signing keys only to contexts whose owner check has passed, and
 * that its stored pay key is never replaced by a second one. A test takes a context from the fake
 * authenticator, asks the vault for a key and then looks at both the key and the fake store behind
 * the vault. The store's count of adds is the main witness, because a second key would show up as
 * a second add. Public halves can be read without a context.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/linux/NoBiometrics.hpp"
#include "platform/linux/OpenSslKeyVault.hpp"
#include "platform/testing/FakeOwnerAuth.hpp"
#include "platform/testing/FakeSecretStore.hpp"

namespace qx::platform {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr std::string_view kTag = "com.example.test.pay-approval";
// The vault files the pay key under its tag as the service name, which lets the tests reach the
// stored item directly.
const std::string kService(kTag);
const std::string kAccount(OpenSslKeyVault::kPayKeyAccount);

class Vault : public ::testing::Test {
 protected:
  // A context the owner has just passed with.
  std::unique_ptr<AuthContext> passed() {
    auto context = auth_.newContext();
    // The result passed to the callback is ignored because the context itself carries it to the
    // vault. The context is used straight away, so evaluate has to be done when it returns.
    context->evaluate("reason", [](bool) {});
    return context;
  }

  static bool contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
  }

  testing::FakeOwnerAuth auth_;
  FakeSecretStore store_;
  // Declared after the store it is built on, so that it is also destroyed before it.
  OpenSslKeyVault vault_{store_};
};

TEST_F(Vault, EphemeralKeysSignForAPassedContextAndVerify) {
  auto context = passed();
  auto key = vault_.ephemeralKey(*context);
  ASSERT_TRUE(key);
  const Bytes point = key->publicKey();
  ASSERT_EQ(point.size(), kP256PointSize);
  // A leading 0x04 marks an uncompressed point: the prefix and then 32 bytes each for x and y, 65
  // in all.
  EXPECT_EQ(point[0], 0x04);

  const auto signature = key->sign("exact body");
  ASSERT_TRUE(signature);
  auto verifier = vault_.importPublicKey(point);
  ASSERT_TRUE(verifier);
  EXPECT_TRUE(verifier->verify("exact body", *signature));
  EXPECT_FALSE(verifier->verify("exact body ", *signature));
  EXPECT_NE(vault_.ephemeralKey(*context)->publicKey(), point);  // fresh every time
  EXPECT_EQ(store_.adds(), 0u);                                  // and never stored

  context->invalidate();
  // A key stays tied to the context it was made for: the same object that signed above refuses
  // once that context is invalidated.
  EXPECT_FALSE(key->sign("exact body"));
}

TEST_F(Vault, ContextsThatHaveNotPassedUnlockNothing) {
  auto unevaluated = auth_.newContext();
  auth_.setOwnerPasses(false);
  auto refused = auth_.newContext();
  refused->evaluate("reason", [](bool) {});
  NoBiometrics none;
  auto foreign = none.newContext();  // cannot tell a vault its outcome
  for (AuthContext* context : {unevaluated.get(), refused.get(), foreign.get()}) {
    EXPECT_FALSE(vault_.ephemeralKey(*context));
    // Creation is allowed here, so the refusal has to come before a key is made; the count of adds
    // after the loop confirms it.
    EXPECT_FALSE(vault_.payKey(kTag, *context, true));
  }
  EXPECT_EQ(store_.adds(), 0u);
}

TEST_F(Vault, PayKeyIsCreatedOnceAndFoundAfterwards) {
  auto context = passed();
  EXPECT_FALSE(vault_.payKeyPublic(kTag));
  // The last argument decides what happens when there is no item: false only looks, true may
  // create one.
  EXPECT_FALSE(vault_.payKey(kTag, *context, false));
  EXPECT_EQ(store_.adds(), 0u);

  auto created = vault_.payKey(kTag, *context, true);
  ASSERT_TRUE(created);
  auto later = passed();
  // A second vault on the same store, used with a fresh context, cannot fall back on anything the
  // first vault remembers, so the key has to come out of the stored item.
  OpenSslKeyVault another(store_);
  auto found = another.payKey(kTag, *later, true);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->publicKey(), created->publicKey());
  EXPECT_EQ(store_.adds(), 1u);
  EXPECT_EQ(another.payKeyPublic(kTag), created->publicKey());

  const auto signature = found->sign("payment body");
  ASSERT_TRUE(signature);
  // Equal public halves alone would not prove that the private half was restored. A signature by
  // the reloaded key that verifies under the first key's point does.
  EXPECT_TRUE(vault_.importPublicKey(created->publicKey())->verify("payment body", *signature));
}

TEST_F(Vault, PayKeyItemHoldsThePublicPointButNoPlainPrivateKey) {
  auto context = passed();
  auto key = vault_.payKey(kTag, *context, true);
  ASSERT_TRUE(key);
  const auto item = store_.value(kService, kAccount);
  ASSERT_TRUE(item);
  EXPECT_TRUE(contains(*item, key->publicKey()));
  // Every DER ECPrivateKey of P-256 starts SEQUENCE, INTEGER 1, OCTET STRING(32).
  EXPECT_FALSE(contains(*item, {0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20}));
}

TEST_F(Vault, AnotherEnrolmentCannotUseThePayKey) {
  auth_.setBiometrySet({1, 2});
  auto enrolled = passed();
  const Bytes point = vault_.payKey(kTag, *enrolled, true)->publicKey();

  auth_.setBiometrySet({1, 2, 3});  // a finger was added
  auto changed = passed();
  // The context has passed and the item is intact, so only the changed set of enrolled fingers can
  // be the cause.
  EXPECT_FALSE(vault_.payKey(kTag, *changed, false));
  EXPECT_FALSE(vault_.payKey(kTag, *changed, true));  // and no second key is made
  EXPECT_EQ(store_.adds(), 1u);
  EXPECT_EQ(vault_.payKeyPublic(kTag), point);  // its public half is still its own
}

// Every part of the item is checked before a key is handed out: a damaged
// item is no key (and never makes way for a second one).
TEST_F(Vault, DamagedItemsGiveNoKey) {
  auto context = passed();
  ASSERT_TRUE(vault_.payKey(kTag, *context, true));
  const Bytes original = *store_.value(kService, kAccount);
  // Pins the layout that the offsets below depend on: 4 + 65 + 16 + 12 + 121 + 16 = 234. If the
  // format changes, the test stops here instead of damaging a different field than the case names
  // say.
  ASSERT_EQ(original.size(), 234u);
  const Bytes otherPoint = vault_.ephemeralKey(*context)->publicKey();
  auto flipped = [&](size_t offset) {
    Bytes changed = original;
    // Flipping a bit guarantees a different byte, which writing a fixed value would not.
    changed[offset] ^= 1;
    return changed;
  };
  auto replaced = [&](size_t offset, const Bytes& bytes) {
    Bytes changed = original;
    // Overwrites in place, so the item keeps its length. The new bytes have to fit between the
    // offset and the end.
    std::copy(bytes.begin(), bytes.end(), changed.begin() + static_cast<long>(offset));
    return changed;
  };
  Bytes appended = original;
  appended.push_back(0);
  struct Case {
    const char* name;
    Bytes item;
    bool publicHalfReadable;  // only the seal tells these apart, and it needs the owner
  };
  // magic 0..3, point 4..68, salt 69..84, nonce 85..96, sealed key 97..217, tag 218..233
  const Case cases[] = {
      {"a flipped magic byte", flipped(0), false},
      {"a flipped byte of the point", flipped(40), false},
      {"another point on the curve", replaced(4, otherPoint), true},
      {"a flipped salt byte", flipped(70), true},
      {"a flipped nonce byte", flipped(90), true},
      {"a flipped byte of the sealed key", flipped(150), true},
      {"a flipped tag byte", flipped(230), true},
      {"an appended byte", appended, false},
      {"a missing byte", Bytes(original.begin(), original.end() - 1), false},
  };
  // Offset 40 is byte 36 of the point, within y, so the damaged pair leaves the curve and even the
  // public half is refused. Another valid point passes that check, and only opening the seal shows
  // that it does not belong to the private key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.put(kService, kAccount, c.item);
    EXPECT_FALSE(vault_.payKey(kTag, *context, false));
    EXPECT_FALSE(vault_.payKey(kTag, *context, true));
    EXPECT_EQ(vault_.payKeyPublic(kTag).has_value(), c.publicHalfReadable);
    // The damaged bytes stay as they were: the vault neither deletes nor repairs an item it cannot
    // use.
    EXPECT_EQ(store_.value(kService, kAccount), c.item);
  }
  EXPECT_EQ(store_.adds(), 1u);
  store_.put(kService, kAccount, original);
  // With the original back the same context gets its key again, so the refusals above came from
  // the damage and not from the context.
  EXPECT_TRUE(vault_.payKey(kTag, *context, false));
}

TEST_F(Vault, UnreadableOrMalformedItemsNeverLeadToASecondKey) {
  auto context = passed();
  store_.failReads(true);
  // A failed read is not the same as an absent item. Creating a key at this point could put a
  // second one beside a key that is merely out of reach.
  EXPECT_FALSE(vault_.payKey(kTag, *context, true));
  EXPECT_FALSE(vault_.payKeyPublic(kTag));
  store_.failReads(false);

  store_.put(kService, kAccount, {1, 2, 3});
  EXPECT_FALSE(vault_.payKey(kTag, *context, true));
  EXPECT_FALSE(vault_.payKeyPublic(kTag));
  EXPECT_EQ(store_.value(kService, kAccount), Bytes({1, 2, 3}));
  EXPECT_EQ(store_.adds(), 0u);

  store_.remove(kService, kAccount);
  store_.failAdds(true);
  // A new key that could not be stored is not handed out either, since nobody could find it again
  // later.
  EXPECT_FALSE(vault_.payKey(kTag, *context, true));
  EXPECT_EQ(store_.itemCount(), 0u);
}

TEST_F(Vault, ImportAcceptsOnlyUncompressedPointsOnTheCurve) {
  auto context = passed();
  auto key = vault_.ephemeralKey(*context);
  const Bytes point = key->publicKey();
  const auto signature = *key->sign("body");

  Bytes offCurve = point;
  offCurve.back() ^= 1;
  // A well-formed compressed encoding of the same point: the prefix is 0x02 for an even y and 0x03
  // for an odd one, followed by the 32 bytes of x. It is refused for its form alone.
  Bytes compressed(point.begin(), point.begin() + 33);
  compressed[0] = static_cast<uint8_t>(0x02 | (point.back() & 1));
  Bytes wrongPrefix = point;
  wrongPrefix[0] = 0x06;
  // The first entry lacks only its prefix and has 64 bytes. The last one has the right length of
  // 65 but a zero prefix.
  const Bytes cases[] = {Bytes(point.begin() + 1, point.end()),
                         compressed,
                         offCurve,
                         wrongPrefix,
                         Bytes(),
                         Bytes(65, 0)};
  for (const auto& bytes : cases) EXPECT_FALSE(vault_.importPublicKey(bytes)) << bytes.size();

  auto verifier = vault_.importPublicKey(point);
  ASSERT_TRUE(verifier);
  EXPECT_TRUE(verifier->verify("body", signature));
  // A truncated or empty signature is answered with false, like a wrong one.
  EXPECT_FALSE(verifier->verify("body", Bytes(signature.begin(), signature.end() - 1)));
  EXPECT_FALSE(verifier->verify("body", {}));
}

}  // namespace
}  // namespace qx::platform
