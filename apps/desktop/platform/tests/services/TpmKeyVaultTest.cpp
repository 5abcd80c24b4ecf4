/*
 * Checks a vault that keeps the payment key in a TPM, using a software TPM, a fake owner check and
 * an in-memory view of the stored item. A test obtains a context for some biometric enrolment,
 * asks the vault for the key with it, and signs; the signature is then verified through the public
 * key alone. Because the secret store is shared, tests can point a second vault, another TPM or
 * the OpenSSL vault at the same item, or overwrite its bytes. The store's add count shows whether
 * a second key was made, and the TPM's lockout counter shows whether a wrong authorisation reached
 * it.
 */
#include "platform/linux/TpmKeyVault.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/testing/FakeOwnerAuth.hpp"
#include "platform/testing/FakeSecretStore.hpp"
#include "platform/testing/SoftwareTpm.hpp"

namespace qx::platform {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr std::string_view kTag = "com.example.test.pay-approval";
// The vault files its item with the tag as the service name, which lets the tests read and replace
// the stored bytes directly.
const std::string kService(kTag);
const std::string kAccount(OpenSslKeyVault::kPayKeyAccount);
const Bytes kEnrolment = {1, 2};
// kEnrolment with one more entry, as after enrolling another finger.
const Bytes kAnotherFinger = {1, 2, 3};

// The vault against swtpm, each test with a TPM of its own.
class TpmVault : public ::testing::Test {
 protected:
  // A context the owner passed with, against the enrolment `set`.
  std::unique_ptr<AuthContext> passedWith(const Bytes& set) {
    auth_.setBiometrySet(set);
    auto context = auth_.newContext();
    // The callback drops the result and the context is used straight away, so the helper counts on
    // the fake answering before evaluate returns.
    context->evaluate("reason", [](bool) {});
    return context;
  }
  // False when signing is refused as well as when the signature does not verify, so a test that
  // expects a refusal calls sign directly.
  bool signsAndVerifies(VaultKey& key) {
    const auto signature = key.sign("payment body");
    if (!signature) return false;
    auto verifier = vault_.importPublicKey(key.publicKey());
    return verifier && verifier->verify("payment body", *signature);
  }

  testing::SoftwareTpm tpm_;
  testing::FakeOwnerAuth auth_;
  FakeSecretStore store_;
  // Declared last because its initializer uses store_ and tpm_; members are built in declaration
  // order and destroyed in reverse, so both outlive the vault.
  TpmKeyVault vault_{store_, tpm_.tcti()};
};

TEST_F(TpmVault, ThePaymentKeyIsMadeInTheTpmAndSignsThere) {
  auto context = passedWith(kEnrolment);
  // With the last argument false the vault only looks the key up, so an empty store gives none.
  // With true it creates one if there is no item.
  EXPECT_FALSE(vault_.payKey(kTag, *context, false));
  auto created = vault_.payKey(kTag, *context, true);
  ASSERT_TRUE(created);
  const Bytes point = created->publicKey();
  ASSERT_EQ(point.size(), kP256PointSize);
  EXPECT_TRUE(signsAndVerifies(*created));

  const Bytes item = *store_.value(kService, kAccount);
  EXPECT_TRUE(std::equal(TpmKeyVault::kTpmItemMagic.begin(), TpmKeyVault::kTpmItemMagic.end(),
                         item.begin()));
  // No context is passed here: the public key can be read without the owner's approval.
  EXPECT_EQ(vault_.payKeyPublic(kTag), point);

  // Found again by another run, the same key; no second one is made.
  TpmKeyVault later(store_, tpm_.tcti());
  auto again = passedWith(kEnrolment);
  auto found = later.payKey(kTag, *again, true);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->publicKey(), point);
  EXPECT_TRUE(signsAndVerifies(*found));
  // Counts both vaults, since they write to the same store: the second call with creation allowed
  // found the existing item.
  EXPECT_EQ(store_.adds(), 1u);
  EXPECT_EQ(tpm_.lockoutCounter(), 0u);

  // The key was handed out while the context was valid, yet it stops signing once the context is
  // invalidated, so approval still matters at signing time.
  again->invalidate();
  EXPECT_FALSE(found->sign("payment body"));
}

TEST_F(TpmVault, TheStoredKeyIsUselessWithoutItsTpm) {
  auto context = passedWith(kEnrolment);
  ASSERT_TRUE(vault_.payKey(kTag, *context, true));
  const Bytes item = *store_.value(kService, kAccount);

  testing::SoftwareTpm other;
  TpmKeyVault elsewhere(store_, other.tcti());
  EXPECT_FALSE(elsewhere.payKey(kTag, *context, false));
  // Creating over an item that will not load would destroy a key its own TPM could still use, so
  // even with creation allowed the call gives nothing and leaves the item as it was.
  EXPECT_FALSE(elsewhere.payKey(kTag, *context, true));  // and it makes no second one
  EXPECT_EQ(store_.value(kService, kAccount), item);
  // A machine whose TPM is gone has no payment key either.
  OpenSslKeyVault software(store_);
  // The OpenSSL vault meets an item in the TPM's format and refuses, instead of falling back to a
  // new software key.
  EXPECT_FALSE(software.payKey(kTag, *context, true));
  EXPECT_EQ(store_.adds(), 1u);
}

TEST_F(TpmVault, WrongEnrolmentsCountTowardTheTpmsLockout) {
  ASSERT_TRUE(vault_.payKey(kTag, *passedWith(kEnrolment), true));
  const unsigned allowed = tpm_.maxAuthFail();
  // With a limit of zero the loop below would not run, and the final check would no longer be
  // testing a lockout.
  ASSERT_GT(allowed, 0u);
  for (unsigned attempt = 1; attempt <= allowed; ++attempt) {
    auto changed = passedWith(kAnotherFinger);
    auto key = vault_.payKey(kTag, *changed, false);
    // The key loads even under the wrong enrolment. The mismatch only shows when signing, where
    // each refusal raises the counter by one: 1 after the first attempt, 2 after the second, up to
    // the limit.
    ASSERT_TRUE(key);
    EXPECT_FALSE(key->sign("payment body"));
    EXPECT_EQ(tpm_.lockoutCounter(), attempt);
  }
  // Locked out: not even the enrolment the key was made with signs now.
  auto right = passedWith(kEnrolment);
  auto key = vault_.payKey(kTag, *right, false);
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->sign("payment body"));
}

TEST_F(TpmVault, DamagedItemsGiveNoKey) {
  auto context = passedWith(kEnrolment);
  ASSERT_TRUE(vault_.payKey(kTag, *context, true));
  const Bytes original = *store_.value(kService, kAccount);
  // Flips the lowest bit of one byte in a copy. The change is certain to differ from the original,
  // and the length stays the same.
  auto flipped = [&](size_t offset) {
    Bytes changed = original;
    changed[offset] ^= 1;
    return changed;
  };
  Bytes appended = original;
  appended.push_back(0);
  // magic 0..3, point 4..68, secret 69..100, the TPM's public and private
  // parts, a digest of it all in the last 32 bytes.
  const struct {
    // Names the damaged region in the failure output. The private part's offset, 60 from the end,
    // lies 28 bytes before the 32-byte digest.
    const char* name;
    Bytes item;
  } cases[] = {
      {"magic", flipped(1)},
      {"point", flipped(30)},
      {"secret", flipped(80)},
      {"public part", flipped(120)},
      {"private part", flipped(original.size() - 60)},
      {"digest", flipped(original.size() - 1)},
      {"an appended byte", appended},
      {"a missing byte", Bytes(original.begin(), original.end() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // put replaces the item without counting as an add, so the count after the loop still reflects
    // only the vault's own writes.
    store_.put(kService, kAccount, c.item);
    EXPECT_FALSE(vault_.payKey(kTag, *context, false));
    EXPECT_FALSE(vault_.payKey(kTag, *context, true));
    // A damaged item is neither repaired nor overwritten, even when the call was allowed to create
    // a key.
    EXPECT_EQ(store_.value(kService, kAccount), c.item);
  }
  EXPECT_EQ(store_.adds(), 1u);
  // Nothing was tried with the TPM's authorisation.
  EXPECT_EQ(tpm_.lockoutCounter(), 0u);
  // Putting the original bytes back makes the same vault and context work again, so the refusals
  // came from the damage alone.
  store_.put(kService, kAccount, original);
  auto key = vault_.payKey(kTag, *context, false);
  ASSERT_TRUE(key);
  EXPECT_TRUE(signsAndVerifies(*key));
}

TEST_F(TpmVault, AKeyMadeBeforeTheTpmStaysUntilRemoved) {
  auto context = passedWith(kEnrolment);
  OpenSslKeyVault software(store_);
  const Bytes point = software.payKey(kTag, *context, true)->publicKey();
  // Creation is allowed and a TPM is present, but the existing software key wins: the vault reads
  // the OpenSSL vault's item too and does not migrate it.
  auto found = vault_.payKey(kTag, *context, true);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->publicKey(), point);
  EXPECT_TRUE(signsAndVerifies(*found));
  EXPECT_EQ(vault_.payKeyPublic(kTag), point);

  // Removed by the owner, the next one is made in the TPM.
  store_.remove(kService, kAccount);
  auto made = vault_.payKey(kTag, *context, true);
  ASSERT_TRUE(made);
  EXPECT_NE(made->publicKey(), point);
  const Bytes item = *store_.value(kService, kAccount);
  EXPECT_TRUE(std::equal(TpmKeyVault::kTpmItemMagic.begin(), TpmKeyVault::kTpmItemMagic.end(),
                         item.begin()));
}

TEST(TpmVaultSetting, TheTpmIsNamedByTheSettingOrTheDevice) {
  const char* saved = std::getenv(TpmKeyVault::kTctiVariable);
  // Copied before the variable changes, since setenv may invalidate the pointer. The optional
  // keeps "not set" apart from "set to empty".
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv(TpmKeyVault::kTctiVariable, "swtpm:path=/run/tpm", 1);
  EXPECT_EQ(TpmKeyVault::configuredTcti(), "swtpm:path=/run/tpm");
  // Both values turn the TPM off whether or not the machine has a TPM device.
  for (const char* none : {"none", ""}) {
    ::setenv(TpmKeyVault::kTctiVariable, none, 1);
    EXPECT_EQ(TpmKeyVault::configuredTcti(), std::nullopt);
  }
  ::unsetenv(TpmKeyVault::kTctiVariable);
  // The expected result follows the host, so the test holds on machines with and without the
  // device.
  const bool device = ::access(TpmKeyVault::kDevice, F_OK) == 0;
  EXPECT_EQ(TpmKeyVault::configuredTcti(),
            device ? std::optional<std::string>("device:/dev/tpmrm0") : std::nullopt);
  if (previous) ::setenv(TpmKeyVault::kTctiVariable, previous->c_str(), 1);
}

}  // namespace
}  // namespace qx::platform
