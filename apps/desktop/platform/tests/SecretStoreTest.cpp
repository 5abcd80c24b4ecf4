/*
 * Checks the file-backed secret store on a real file system: what its operations return, which
 * names and modes they leave on disk, and how they cope with altered folders, leftovers and racing
 * writers. An item is one file whose name is computed from service and account, so the tests use
 * the same function to find a file and tamper with it behind the store's back. The root folder
 * comes into being with the first add, not with the store object or a read. The last test checks
 * where the default root lies for given environment variables.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "platform/Home.hpp"
#include "platform/linux/FileSecretStore.hpp"
#include "qx/BuildConfig.hpp"
#include "support/testing/TempDir.hpp"

namespace qx::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using qx::support::testing::modeOf;
using qx::support::testing::namesIn;
using qx::support::testing::TempDir;

constexpr const char* kService = "test.service";
constexpr const char* kAccount = "0E8F5B0C-6D1A-4C2B-9E3F-7A8B9C0D1E2F";

class FileSecretStoreTest : public ::testing::Test {
 protected:
  std::string itemPath(const std::string& service, const std::string& account) const {
    return root_ + "/" + FileSecretStore::itemName(service, account);
  }

  // The order of these three matters, as each is built from the one before. The root lies two
  // levels below the temporary folder, so the first add has to create the data folder as well.
  const TempDir temp_{"qx-secrets"};
  const std::string base_ = temp_.path();
  const std::string root_ = base_ + "/data/secrets";
};

TEST_F(FileSecretStoreTest, AddReadRemoveWithKeychainStatuses) {
  FileSecretStore store(root_);
  Bytes value;
  EXPECT_EQ(store.read(kService, kAccount, value), SecretStatus::kNotFound);  // no root yet
  EXPECT_EQ(store.remove(kService, kAccount), SecretStatus::kNotFound);
  EXPECT_FALSE(fs::exists(root_));

  const Bytes key(32, 0xA5);
  EXPECT_EQ(store.add(kService, kAccount, key), SecretStatus::kSuccess);
  // Only the owner may enter the root or read an item.
  EXPECT_EQ(modeOf(root_), 0700u);
  EXPECT_EQ(modeOf(itemPath(kService, kAccount)), 0600u);
  EXPECT_EQ(namesIn(root_).size(), 1u);  // no temporary left behind

  EXPECT_EQ(store.add(kService, kAccount, Bytes(32, 0x11)), SecretStatus::kDuplicate);
  EXPECT_EQ(store.read(kService, kAccount, value), SecretStatus::kSuccess);
  EXPECT_EQ(value, key);  // the duplicate add changed nothing
  EXPECT_EQ(store.read(kService, "another account", value), SecretStatus::kNotFound);

  EXPECT_EQ(store.remove(kService, kAccount), SecretStatus::kSuccess);
  EXPECT_EQ(store.read(kService, kAccount, value), SecretStatus::kNotFound);
  EXPECT_EQ(store.remove(kService, kAccount), SecretStatus::kNotFound);
  EXPECT_TRUE(namesIn(root_).empty());

  // Success with no bytes has to stay distinct from kNotFound.
  EXPECT_EQ(store.add(kService, kAccount, Bytes{}),
            SecretStatus::kSuccess);  // empty values are values
  EXPECT_EQ(store.read(kService, kAccount, value), SecretStatus::kSuccess);
  EXPECT_TRUE(value.empty());
}

TEST_F(FileSecretStoreTest, NamesNeverChooseAPathAndNeverCollide) {
  FileSecretStore store(root_);
  // Each entry attacks one shortcut in forming names. The explicit length of 10 keeps the NUL
  // byte, and a name cut off there would collide with the plain "nul" after it. "ab" with "c" and
  // "a" with "bc" would collide if the two parts were simply joined. Ten thousand characters are
  // too long for a file name.
  const std::pair<std::string, std::string> names[] = {
      {kService, "../../escaped"},
      {kService, "/etc/passwd"},
      {"..", ".."},
      {kService, std::string("nul\0inside", 10)},
      {kService, std::string("nul")},
      {kService, std::string(10000, 'x')},
      {"ab", "c"},
      {"a", "bc"},
      {"", ""},
  };
  // Everything is added before anything is read, with the index as the value. Two names that
  // shared a file would show as a duplicate here or as a wrong value below.
  for (size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(store.add(names[i].first, names[i].second, Bytes(1, static_cast<uint8_t>(i))),
              SecretStatus::kSuccess)
        << i;
  }
  for (size_t i = 0; i < std::size(names); ++i) {
    Bytes value;
    EXPECT_EQ(store.read(names[i].first, names[i].second, value), SecretStatus::kSuccess) << i;
    EXPECT_EQ(value, Bytes(1, static_cast<uint8_t>(i))) << i;
  }
  const std::vector<std::string> files = namesIn(root_);
  EXPECT_EQ(files.size(), std::size(names));
  for (const std::string& file : files) {
    // A name is 64 lowercase hexadecimal digits and a suffix of 7 characters, 71 in all. The next
    // check finds the first other character at position 64, so nothing of the original names can
    // appear in the digits.
    EXPECT_EQ(file.size(), 64u + 7u) << file;
    EXPECT_EQ(file.find_first_not_of("0123456789abcdef"), 64u) << file;
  }
  // Nothing may have been written beside the root, which is where a name such as "../../escaped"
  // would have led.
  EXPECT_EQ(namesIn(base_), std::vector<std::string>{"data"});
  EXPECT_EQ(namesIn(base_ + "/data"), std::vector<std::string>{"secrets"});
}

TEST_F(FileSecretStoreTest, UntrustedRootOrItemIsAFailureNotAMissingItem) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root, const std::string& item)> arrange;
  };
  // Each change is made after a good item has been stored, so the altered root or item is the only
  // thing that can turn the read into a failure.
  const Case cases[] = {
      {"root readable by others",
       [](const std::string& root, const std::string&) { ::chmod(root.c_str(), 0755); }},
      {"root is a symbolic link",
       [this](const std::string& root, const std::string&) {
         // The real folder keeps its owner, mode and contents under the new name, so it is the
         // link alone that is refused.
         fs::rename(root, base_ + "/real");
         fs::create_symlink(base_ + "/real", root);
       }},
      {"root is a file",
       [](const std::string& root, const std::string&) {
         fs::remove_all(root);
         std::ofstream(root) << "x";
       }},
      {"item is a symbolic link",
       [this](const std::string&, const std::string& item) {
         // Here too the target is the untouched item file, and only the way to it has changed.
         fs::rename(item, base_ + "/moved");
         fs::create_symlink(base_ + "/moved", item);
       }},
      {"item writable by the group",
       [](const std::string&, const std::string& item) { ::chmod(item.c_str(), 0620); }},
      {"item is a directory",
       [](const std::string&, const std::string& item) {
         fs::remove(item);
         fs::create_directory(item);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts over for each case, because the one before may have left a link, a plain file or a
    // renamed folder in place of the root.
    fs::remove_all(base_);
    fs::create_directories(base_);
    FileSecretStore store(root_);
    ASSERT_EQ(store.add(kService, kAccount, Bytes(32, 1)), SecretStatus::kSuccess);
    c.arrange(root_, itemPath(kService, kAccount));
    Bytes value;
    EXPECT_EQ(store.read(kService, kAccount, value), SecretStatus::kFailure);
    // The expected result hangs on the first word of the case name, so new cases must be named
    // accordingly. A bad root makes every add fail, whereas a bad item harms only itself and
    // another account can still be stored.
    EXPECT_EQ(store.add(kService, "other", Bytes(32, 2)), std::string(c.name).starts_with("root")
                                                              ? SecretStatus::kFailure
                                                              : SecretStatus::kSuccess);
  }
}

TEST_F(FileSecretStoreTest, ItemOfAnotherOwnerIsAFailure) {
  // Root can read the file whoever owns it, so file permissions would not stop the read; the store
  // has to compare the owner itself.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  FileSecretStore store(root_);
  ASSERT_EQ(store.add(kService, kAccount, Bytes(32, 1)), SecretStatus::kSuccess);
  ASSERT_EQ(::chown(itemPath(kService, kAccount).c_str(), 65534, 65534), 0);
  Bytes value;
  EXPECT_EQ(store.read(kService, kAccount, value), SecretStatus::kFailure);
  // The first half gave away only the item. Now the root folder belongs to the other user, and
  // even an add of a new account is refused.
  ASSERT_EQ(::chown(root_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(store.add(kService, "other", Bytes(32, 1)), SecretStatus::kFailure);
}

TEST_F(FileSecretStoreTest, AddSweepsWhatAKilledAddLeftBehind) {
  FileSecretStore store(root_);
  ASSERT_EQ(store.add(kService, kAccount, Bytes(32, 1)), SecretStatus::kSuccess);
  // Names of the temporaries this store writes now and wrote before.
  const std::string item = FileSecretStore::itemName(kService, "other");
  // One leftover carries the name of the item about to be added, the other carries no item name.
  // Both start with a dot, unlike finished items, whose names start with a hexadecimal digit.
  for (const std::string& name : {"." + item + ".00112233445566ff.tmp",
                                  std::string(".8899aabbccddeeff.tmp")}) {
    std::ofstream(root_ + "/" + name) << "half an item";
  }
  ASSERT_EQ(store.add(kService, "other", Bytes(32, 2)), SecretStatus::kSuccess);
  std::vector<std::string> items = {FileSecretStore::itemName(kService, kAccount), item};
  // The lists are compared in order, and which of the two computed names sorts first cannot be
  // seen from the accounts.
  std::sort(items.begin(), items.end());
  EXPECT_EQ(namesIn(root_), items);
}

TEST_F(FileSecretStoreTest, OversizedValuesAreRefusedWithoutTrace) {
  FileSecretStore store(root_);
  // One byte above the limit is refused and exactly the limit is accepted, so the single file
  // counted at the end belongs to the second add.
  EXPECT_EQ(store.add(kService, kAccount, Bytes(FileSecretStore::kMaxValueBytes + 1, 0)),
            SecretStatus::kFailure);
  EXPECT_EQ(store.add(kService, "at the limit", Bytes(FileSecretStore::kMaxValueBytes, 0)),
            SecretStatus::kSuccess);
  Bytes value;
  EXPECT_EQ(store.read(kService, kAccount, value), SecretStatus::kNotFound);
  EXPECT_EQ(namesIn(root_).size(), 1u);
}

TEST_F(FileSecretStoreTest, ConcurrentAddsOfOneItemStoreExactlyOne) {
  FileSecretStore store(root_);
  constexpr int kThreads = 8;
  std::vector<SecretStatus> statuses(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread writes only its own slot of a vector that already has its full size, so the
      // statuses need no lock. They are read after the threads are joined.
      statuses[i] = store.add(kService, kAccount, Bytes(32, static_cast<uint8_t>(i)));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), SecretStatus::kSuccess), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), SecretStatus::kDuplicate), kThreads - 1);
  // The position of the one success is also the byte that thread wrote, so the read below shows
  // that the stored value is the winner's, whole and not mixed with another's.
  const size_t winner =
      std::find(statuses.begin(), statuses.end(), SecretStatus::kSuccess) - statuses.begin();
  Bytes value;
  EXPECT_EQ(store.read(kService, kAccount, value), SecretStatus::kSuccess);
  EXPECT_EQ(value, Bytes(32, static_cast<uint8_t>(winner)));
  EXPECT_EQ(namesIn(root_).size(), 1u);
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value unsets the variable for the scope. The old value is copied first, since the
  // pointer from getenv may not survive the change.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name has to live as long as this object; the string literals
  // used here do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(FileSecretStoreRoot, FollowsXdgDataHomeOrFallsBackToTheHomeDirectory) {
  const std::string folder = std::string(build::kVendorIdentifierPrefix) + ".secrets";
  // Covers the whole test, while the data settings come and go inside it, each one undone at the
  // end of its block before the next begins.
  ScopedEnv home("HOME", "/home/owner");
  {
    ScopedEnv data("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(FileSecretStore::defaultRoot(), "/srv/data/" + folder);
  }
  {
    ScopedEnv data("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
    EXPECT_EQ(FileSecretStore::defaultRoot(), "/home/owner/.local/share/" + folder);
  }
  {
    // Unset has to give the same fallback as the relative path above.
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(FileSecretStore::defaultRoot(), "/home/owner/.local/share/" + folder);
  }
}

}  // namespace
}  // namespace qx::platform
