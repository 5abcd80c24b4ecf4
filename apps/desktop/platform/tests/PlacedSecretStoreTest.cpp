/*
 * Checks a secret store that puts items into a keyring when there is one and into files otherwise,
 * and that records in the files which items went to the keyring. Each call of session() builds a
 * new store over the same two backing stores, so what one session leaves for the next is held only
 * there. The central rule is that a recorded item the keyring cannot produce reads as a failure
 * and not as absent, since a caller told "absent" would make a second key. Services listed as
 * replaceable are excepted once a reachable keyring says the item is gone.
 */
#include "platform/linux/PlacedSecretStore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/linux/FileSecretStore.hpp"
#include "platform/testing/FakeSecretStore.hpp"
#include "support/testing/TempDir.hpp"

namespace qx::platform {
namespace {

const std::string kService = "com.example.zel.zel.imessage.private-pilot";
const std::string kAccount = "generation-1";
// The two keys differ in every byte, so a value read back shows which add it came from.
const std::vector<uint8_t> kKey(32, 0x5a);
const std::vector<uint8_t> kOtherKey(32, 0xa5);

// Hands a store that the test keeps to the placed store.
class Borrowed : public SecretStore {
 public:
  // The placed store owns its backing stores through unique_ptr and destroys them with itself.
  // Only this wrapper goes then; the store it refers to has to outlive it.
  explicit Borrowed(SecretStore& store) : store_(store) {}
  SecretStatus read(const std::string& s, const std::string& a, std::vector<uint8_t>& v) override {
    return store_.read(s, a, v);
  }
  SecretStatus add(const std::string& s, const std::string& a,
                   const std::vector<uint8_t>& v) override {
    return store_.add(s, a, v);
  }
  SecretStatus remove(const std::string& s, const std::string& a) override {
    return store_.remove(s, a);
  }

 private:
  SecretStore& store_;
};

// The file store lives on disk across "sessions"; the keyring is there or
// not in each one.
class PlacedSecretStoreTest : public ::testing::Test {
 protected:
  // A null keyring is how the placed store learns that this session has none. The replaceable set
  // holds service names, not accounts.
  PlacedSecretStore session(bool withKeyring, std::set<std::string> replaceable = {}) {
    return PlacedSecretStore(withKeyring ? std::make_unique<Borrowed>(keyring_) : nullptr,
                             std::make_unique<Borrowed>(files_), std::move(replaceable));
  }
  // A record is an ordinary item in the file store, under a service name derived from the real one
  // and the same account. Only its presence is checked, not its value.
  bool recorded() {
    std::vector<uint8_t> value;
    return files_.read(PlacedSecretStore::recordService(kService), kAccount, value) ==
           SecretStatus::kSuccess;
  }

  support::testing::TempDir temp_{"qx-placed-store"};
  FileSecretStore files_{temp_.file("secrets")};
  FakeSecretStore keyring_;
};

TEST_F(PlacedSecretStoreTest, WithoutKeyringItemsLiveInTheFiles) {
  PlacedSecretStore store = session(false);
  std::vector<uint8_t> value;
  EXPECT_EQ(store.read(kService, kAccount, value), SecretStatus::kNotFound);
  EXPECT_EQ(store.add(kService, kAccount, kKey), SecretStatus::kSuccess);
  EXPECT_EQ(store.add(kService, kAccount, kOtherKey), SecretStatus::kDuplicate);
  ASSERT_EQ(store.read(kService, kAccount, value), SecretStatus::kSuccess);
  EXPECT_EQ(value, kKey);
  // An item in the files needs no record, because its own presence there already says where it
  // lives.
  EXPECT_FALSE(recorded());
  EXPECT_EQ(keyring_.itemCount(), 0u);
}

TEST_F(PlacedSecretStoreTest, WithKeyringItemsLiveThereAndTheFilesKeepOnlyTheirPlace) {
  PlacedSecretStore store = session(true);
  EXPECT_EQ(store.add(kService, kAccount, kKey), SecretStatus::kSuccess);
  EXPECT_EQ(keyring_.value(kService, kAccount), kKey);
  std::vector<uint8_t> value;
  // Read from the file store directly: the secret itself must not be copied there when the keyring
  // took it.
  EXPECT_EQ(files_.read(kService, kAccount, value), SecretStatus::kNotFound);
  EXPECT_TRUE(recorded());
  ASSERT_EQ(store.read(kService, kAccount, value), SecretStatus::kSuccess);
  EXPECT_EQ(value, kKey);
  EXPECT_EQ(store.add(kService, kAccount, kOtherKey), SecretStatus::kDuplicate);
  EXPECT_EQ(keyring_.value(kService, kAccount), kKey);
}

TEST_F(PlacedSecretStoreTest, AFileKeyStaysTheKeyWhenAKeyringAppears) {
  // The temporary store is gone at the end of this statement, so the key passes to the later
  // session only through the files.
  ASSERT_EQ(session(false).add(kService, kAccount, kKey), SecretStatus::kSuccess);
  // Even an item of the same name in the keyring does not shadow it.
  keyring_.put(kService, kAccount, kOtherKey);
  PlacedSecretStore later = session(true);
  std::vector<uint8_t> value;
  ASSERT_EQ(later.read(kService, kAccount, value), SecretStatus::kSuccess);
  EXPECT_EQ(value, kKey);
  EXPECT_EQ(later.add(kService, kAccount, kOtherKey), SecretStatus::kDuplicate);
}

TEST_F(PlacedSecretStoreTest, AKeyringKeyIsNeverReplacedWhileTheKeyringCannotAnswer) {
  // Leaves the key in the keyring and its record in the files, which is the starting point for
  // each case below.
  ASSERT_EQ(session(true).add(kService, kAccount, kKey), SecretStatus::kSuccess);
  struct Case {
    const char* what;
    bool withKeyring;
    bool locked;
    // Here the keyring does answer, but it contradicts the record. For a service that is not
    // replaceable this counts as a failure like the other two.
    bool itemGone;
  } cases[] = {
      {"no keyring in this session", false, false, false},
      {"keyring locked", true, true, false},
      {"item gone from the keyring", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.itemGone) keyring_.remove(kService, kAccount);
    // Set from the case each time, so the lock of the second case is lifted again for the third.
    keyring_.failReads(c.locked);
    keyring_.failAdds(c.locked);
    PlacedSecretStore store = session(c.withKeyring);
    std::vector<uint8_t> value;
    EXPECT_EQ(store.read(kService, kAccount, value), SecretStatus::kFailure);
    EXPECT_EQ(store.add(kService, kAccount, kOtherKey), SecretStatus::kFailure);
    // The refused add must not have fallen back to the files, where the new key would then hide
    // the old one.
    EXPECT_EQ(files_.read(kService, kAccount, value), SecretStatus::kNotFound);
    EXPECT_TRUE(recorded());
    // Puts the removed key back, as the read after the loop expects to find it.
    if (c.itemGone) keyring_.put(kService, kAccount, kKey);
  }
  keyring_.failReads(false);
  std::vector<uint8_t> value;
  ASSERT_EQ(session(true).read(kService, kAccount, value), SecretStatus::kSuccess);
  EXPECT_EQ(value, kKey);
}

TEST_F(PlacedSecretStoreTest, AReplaceableItemTheOwnerRemovedIsAbsentAndCanBeMadeAgain) {
  const std::set<std::string> replaceable = {kService};
  ASSERT_EQ(session(true, replaceable).add(kService, kAccount, kKey), SecretStatus::kSuccess);
  keyring_.remove(kService, kAccount);  // the owner, in the keyring's manager
  std::vector<uint8_t> value;
  // Out of reach is still not gone, for any item.
  EXPECT_EQ(session(false, replaceable).read(kService, kAccount, value), SecretStatus::kFailure);
  keyring_.failReads(true);
  EXPECT_EQ(session(true, replaceable).read(kService, kAccount, value), SecretStatus::kFailure);
  keyring_.failReads(false);
  EXPECT_TRUE(recorded());

  PlacedSecretStore store = session(true, replaceable);
  // The keyring can be reached and has no such item, so this read itself drops the stale record.
  // That is what makes the following add possible.
  EXPECT_EQ(store.read(kService, kAccount, value), SecretStatus::kNotFound);
  EXPECT_FALSE(recorded());
  EXPECT_EQ(store.add(kService, kAccount, kOtherKey), SecretStatus::kSuccess);
  ASSERT_EQ(session(true, replaceable).read(kService, kAccount, value), SecretStatus::kSuccess);
  EXPECT_EQ(value, kOtherKey);
  EXPECT_TRUE(recorded());

  // Another service's item keeps the stricter rule.
  const std::string ledger = "com.example.zel.zel.imessage.other";
  // This service is not in the replaceable set, so the same removal ends in a failure.
  ASSERT_EQ(session(true, replaceable).add(ledger, kAccount, kKey), SecretStatus::kSuccess);
  keyring_.remove(ledger, kAccount);
  EXPECT_EQ(session(true, replaceable).read(ledger, kAccount, value), SecretStatus::kFailure);
}

TEST_F(PlacedSecretStoreTest, AKeyringItemFoundWithoutItsRecordGetsOne) {
  keyring_.put(kService, kAccount, kKey);
  std::vector<uint8_t> value;
  // The read finds the item in the keyring and writes the missing record on the way. Without it,
  // the next session without a keyring would report the key as absent instead of out of reach.
  ASSERT_EQ(session(true).read(kService, kAccount, value), SecretStatus::kSuccess);
  EXPECT_TRUE(recorded());
  EXPECT_EQ(session(false).read(kService, kAccount, value), SecretStatus::kFailure);
}

TEST_F(PlacedSecretStoreTest, AFailedKeyringAddLeavesNoRecordBehind) {
  keyring_.failAdds(true);
  PlacedSecretStore store = session(true);
  EXPECT_EQ(store.add(kService, kAccount, kKey), SecretStatus::kFailure);
  // A record left here would claim an item that was never stored, and the read below would then
  // fail for good instead of finding nothing.
  EXPECT_FALSE(recorded());
  keyring_.failAdds(false);
  std::vector<uint8_t> value;
  EXPECT_EQ(store.read(kService, kAccount, value), SecretStatus::kNotFound);
}

TEST_F(PlacedSecretStoreTest, ConcurrentAddsLeaveOneKey) {
  constexpr int kWriters = 8;
  std::atomic<int> succeeded{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      // Each thread has its own placed store over the shared keyring and files, so a lock inside
      // one store object could not keep the writers apart.
      PlacedSecretStore store = session(true);
      // The index is captured by value because the loop goes on counting while the threads run,
      // and it gives each writer a key of its own.
      const std::vector<uint8_t> mine(32, static_cast<uint8_t>(i));
      if (store.add(kService, kAccount, mine) == SecretStatus::kSuccess) ++succeeded;
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(succeeded.load(), 1);
  EXPECT_EQ(keyring_.itemCount(), 1u);
}

TEST_F(PlacedSecretStoreTest, RemoveClearsBothPlacesButKeepsARecordItCouldNotHonour) {
  ASSERT_EQ(session(true).add(kService, kAccount, kKey), SecretStatus::kSuccess);
  // Without a keyring the item itself cannot be removed. Dropping only the record would make a key
  // that still exists look absent, so both the record and the failure remain.
  EXPECT_EQ(session(false).remove(kService, kAccount), SecretStatus::kFailure);
  EXPECT_TRUE(recorded());
  keyring_.failRemoves(true);
  // A keyring that is present but refuses the removal has the same effect as one that is missing.
  EXPECT_EQ(session(true).remove(kService, kAccount), SecretStatus::kFailure);
  EXPECT_TRUE(recorded());
  keyring_.failRemoves(false);
  EXPECT_EQ(session(true).remove(kService, kAccount), SecretStatus::kSuccess);
  EXPECT_FALSE(recorded());
  EXPECT_EQ(keyring_.itemCount(), 0u);
  EXPECT_EQ(session(true).remove(kService, kAccount), SecretStatus::kNotFound);

  ASSERT_EQ(session(false).add(kService, kAccount, kKey), SecretStatus::kSuccess);
  // The item lives in the files here, and removal reaches it there although this session has a
  // keyring.
  EXPECT_EQ(session(true).remove(kService, kAccount), SecretStatus::kSuccess);
  std::vector<uint8_t> value;
  EXPECT_EQ(session(false).read(kService, kAccount, value), SecretStatus::kNotFound);
}

}  // namespace
}  // namespace qx::platform
