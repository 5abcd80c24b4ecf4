/*
 * Runs the keyring-backed secret store against a live daemon and checks it from two sides: the
 * status each call returns, and what the keyring lists when asked directly. The fixture opens a
 * new store for each test, but the daemon and its items carry over, so the tests use different
 * account names. The placed-store test puts a file store beside the keyring and then takes the
 * keyring away. The final test stands outside the fixture, because it needs a process that can
 * reach no Secret Service.
 */
#include "platform/linux/SecretServiceStore.hpp"

#include <gtest/gtest.h>

#include "platform/linux/FileSecretStore.hpp"
#include "platform/linux/PlacedSecretStore.hpp"
#include "platform/testing/OwnerServices.hpp"
#include "support/Crypto.hpp"

namespace qx::platform {
namespace {

using testing::OwnerServices;

const std::string kService = "com.example.zel.zel.imessage.private-pilot";
const std::vector<uint8_t> kKey(32, 0x42);

std::string hex(const std::vector<uint8_t>& bytes) {
  return support::hexLower(bytes.data(), bytes.size());
}

// gnome-keyring on a private session bus, its login collection unlocked;
// one daemon for the suite, since libsecret speaks over GLib's process-wide
// session connection, which stays bound to the first bus it reached.
class SecretServiceStoreTest : public ::testing::Test {
 protected:
  // Runs once, before the first SetUp. The export has to precede the first open(), which looks for
  // the bus through this process's environment.
  static void SetUpTestSuite() {
    services_ = new OwnerServices(OwnerServices::Options().withKeyring());
    services_->exportToProcess();
  }
  static void TearDownTestSuite() {
    delete services_;
    services_ = nullptr;
  }
  void SetUp() override {
    store_ = SecretServiceStore::open();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can dereference
    // store_ without checking it.
    ASSERT_NE(store_, nullptr);
  }
  // What the keyring itself holds under these two attributes.
  support::Json found(const std::string& account) {
    return services_->command("keyring find " + kService + " " + account);
  }

  // Static because GoogleTest builds a new fixture object for each test, while the daemon has to
  // outlive them all.
  static OwnerServices* services_;
  std::unique_ptr<SecretServiceStore> store_;
};

OwnerServices* SecretServiceStoreTest::services_ = nullptr;

TEST_F(SecretServiceStoreTest, ItemsAreAddedReadAndRemovedInTheKeyring) {
  std::vector<uint8_t> value;
  EXPECT_EQ(store_->read(kService, "a", value), SecretStatus::kNotFound);
  ASSERT_EQ(store_->add(kService, "a", kKey), SecretStatus::kSuccess);
  // The secret is listed as hex, so kKey appears as "42" repeated 32 times. Comparing the whole
  // array also proves that exactly one item matches.
  EXPECT_EQ(found("a"), support::parseJson(R"([{"locked":false,"secret":")" + hex(kKey) + "\"}]"));

  ASSERT_EQ(store_->read(kService, "a", value), SecretStatus::kSuccess);
  EXPECT_EQ(value, kKey);
  EXPECT_EQ(store_->read(kService, "b", value), SecretStatus::kNotFound);
  // The second value differs from the first, so the refusal depends on the account name and not on
  // equal bytes.
  EXPECT_EQ(store_->add(kService, "a", std::vector<uint8_t>(32, 1)), SecretStatus::kDuplicate);
  EXPECT_EQ(found("a").size(), 1u);

  // Binary values come back byte for byte.
  std::vector<uint8_t> binary(256);
  // Byte i holds i, so 0x00 to 0xFF each occur once. That includes the zero byte, which would cut
  // short a value handled as a C string.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(store_->add(kService, "binary", binary), SecretStatus::kSuccess);
  ASSERT_EQ(store_->read(kService, "binary", value), SecretStatus::kSuccess);
  EXPECT_EQ(value, binary);

  EXPECT_EQ(store_->remove(kService, "a"), SecretStatus::kSuccess);
  EXPECT_EQ(store_->read(kService, "a", value), SecretStatus::kNotFound);
  EXPECT_EQ(store_->remove(kService, "a"), SecretStatus::kNotFound);
  EXPECT_TRUE(found("a").empty());
}

TEST_F(SecretServiceStoreTest, ALockedCollectionIsAFailureNeverAMissingItem) {
  ASSERT_EQ(store_->add(kService, "kept", kKey), SecretStatus::kSuccess);
  services_->command("keyring lock");

  std::vector<uint8_t> value;
  EXPECT_EQ(store_->read(kService, "kept", value), SecretStatus::kFailure);
  // The same account gives kNotFound once the collection is unlocked below. While it is locked the
  // store can't tell, and kNotFound would invite a caller to create a replacement key.
  EXPECT_EQ(store_->read(kService, "never-added", value), SecretStatus::kFailure);
  EXPECT_EQ(store_->add(kService, "new", kKey), SecretStatus::kFailure);
  EXPECT_EQ(store_->remove(kService, "kept"), SecretStatus::kFailure);
  // A locked item can still be found by its attributes; only its secret is withheld, shown as
  // null.
  EXPECT_EQ(found("kept"), support::parseJson(R"([{"locked":true,"secret":null}])"));
  EXPECT_TRUE(found("new").empty());

  // Later tests share this daemon, so the collection must not stay locked.
  services_->command("keyring unlock");
  ASSERT_EQ(store_->read(kService, "kept", value), SecretStatus::kSuccess);
  EXPECT_EQ(value, kKey);
  EXPECT_EQ(store_->read(kService, "never-added", value), SecretStatus::kNotFound);
}

TEST_F(SecretServiceStoreTest, ThePlacedStoreKeepsAKeyringKeyOutOfTheFiles) {
  support::testing::TempDir temp("qx-placed-keyring");
  PlacedSecretStore placed(SecretServiceStore::open(),
                           std::make_unique<FileSecretStore>(temp.file("secrets")));
  ASSERT_TRUE(placed.hasKeyring());
  ASSERT_EQ(placed.add(kService, "g", kKey), SecretStatus::kSuccess);
  EXPECT_EQ(found("g").size(), 1u);
  FileSecretStore files(temp.file("secrets"));
  std::vector<uint8_t> value;
  // This separate file store reads the same path that was given to the placed store, so a copy of
  // the key written there would show up.
  EXPECT_EQ(files.read(kService, "g", value), SecretStatus::kNotFound);

  // The next session has no keyring: the key is out of reach, not missing.
  PlacedSecretStore withoutKeyring(nullptr,
                                   std::make_unique<FileSecretStore>(temp.file("secrets")));
  EXPECT_EQ(withoutKeyring.read(kService, "g", value), SecretStatus::kFailure);
  // Adding is refused as well; otherwise a second, different key could come to exist under the
  // same name.
  EXPECT_EQ(withoutKeyring.add(kService, "g", kKey), SecretStatus::kFailure);
}

TEST(SecretServiceStoreOpen, NoServiceMeansNoStore) {
  {
    // A session bus without a Secret Service.
    OwnerServices services(OwnerServices::Options().withNotifications({}));
    services.exportToProcess();
    EXPECT_EQ(SecretServiceStore::open(), nullptr);
  }
  // No session bus at all.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Copied because unsetenv may invalidate the pointer that getenv returned.
  const std::string savedRuntime = runtime != nullptr ? runtime : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  // Both variables have to go: with no bus address set, D-Bus clients fall back to the socket
  // named "bus" in XDG_RUNTIME_DIR.
  EXPECT_EQ(SecretServiceStore::open(), nullptr);
  if (runtime != nullptr) ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
}

}  // namespace
}  // namespace qx::platform
