/*
 * Exercises the encrypted ledger on disk, the lock that keeps a second bridge out, the key held in
 * a secret store, and the owner's revocation that destroys both key and ledger. The fixture gives
 * each test a new key and a state path that does not exist yet, and tests plant or alter files
 * there between calls. A live store holds the lock on its directory, so a test that reopens one
 * first ends the earlier store, often by closing an inner scope. Expected failures are compared by
 * message for bridge errors and by exception type for the rest.
 */
#include "imessage-bridge/BridgeCore/StateStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "BridgeErrorOf.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

#include "platform/linux/FileSecretStore.hpp"
#include "platform/testing/FakeSecretStore.hpp"
#include "support/Files.hpp"
#include "support/testing/TempDir.hpp"

namespace zel::bridge {
namespace {

using zel::bridge::testing::bridgeError;

namespace fs = std::filesystem;
using qx::platform::FakeSecretStore;
using qx::support::Bytes;
using qx::support::testing::modeOf;
using qx::support::testing::namesIn;
using qx::support::testing::readFile;
using qx::support::testing::TempDir;
using qx::support::testing::writeFile;

constexpr const char* kGeneration = "0E8F5B0C-6D1A-4C2B-9E3F-7A8B9C0D1E2F";
constexpr const char* kOtherGeneration = "5D4C3B2A-1908-4F7E-8D6C-5B4A39281706";

// Fills the cursor, both message lists, the incoming times and the audit list, so a round trip
// that lost one of them would fail the equality checks. The fraction 0.25 is a power of two, so a
// double holds 1.7e9 + 0.25 exactly and == is fair after loading.
State sampleState(const std::string& generation) {
  State s(generation);
  s.cursor = 4711;
  Inbound in(digest(generation + "|G1"), 4711, "+15555550100", "Book a table for two, 7 pm",
             1.7e9 + 0.25);
  in.state = "attached";
  in.runID = "run-1";
  s.inbound.push_back(in);
  // Refers to the inbound entry by its id; push_back copied `in`, so it is still valid to read
  // here.
  s.outgoing.push_back({"reply-1", in.id, digest("On it."), 4711, 1.7e9 + 1, "submitted"});
  s.incomingTimes["+15555550100"] = {1.7e9 + 0.25};
  s.audit.push_back({1.7e9, "admitted", digest(in.id), std::string(64, '0'), digest("x")});
  return s;
}

class StateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { key_ = qx::support::randomBytes(32); }

  std::string path(std::string_view name) const { return qx::support::joinPath(dir_, name); }

  const TempDir temp_{"zel-state"};
  const std::string base_ = temp_.path();
  // Neither "pilot" nor "state" exists at the start, so a store opened here has to create two
  // levels. The three paths initialise in declaration order, each from the one before.
  const std::string dir_ = base_ + "/pilot/state";
  Bytes key_;
};

TEST_F(StateStoreTest, CreatesPrivateDirectoryAndLockFile) {
  StateStore store(dir_, key_);
  EXPECT_EQ(store.directory(), dir_);
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(base_ + "/pilot"), 0700u);
  EXPECT_EQ(modeOf(path("bridge.lock")), 0600u);
  EXPECT_EQ(store.stopURL(), dir_ + "/STOP");
  EXPECT_FALSE(fs::exists(store.stopURL()));
}

// Each case differs from an acceptable directory in one respect: a group bit, an execute bit for
// others, or being reached through a link whose target is itself 0700.
TEST_F(StateStoreTest, RefusesDirectoriesThatAreNotPrivate) {
  const std::string target = base_ + "/target";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::function<std::string()> make;  // returns the directory to open
  };
  const Case cases[] = {
      {"group bits 0750",
       [&] {
         // mkdir's mode is reduced by the umask, so the chmod is what guarantees the bits under
         // test. With umask 077, mkdir alone could never give 0750.
         const std::string d = base_ + "/group";
         ::mkdir(d.c_str(), 0700);
         ::chmod(d.c_str(), 0750);
         return d;
       }},
      {"other execute bit 0701",
       [&] {
         const std::string d = base_ + "/other";
         ::mkdir(d.c_str(), 0700);
         ::chmod(d.c_str(), 0701);
         return d;
       }},
      {"symbolic link to a private directory",
       [&] {
         const std::string d = base_ + "/link";
         ::symlink(target.c_str(), d.c_str());
         return d;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = c.make();
    EXPECT_EQ(bridgeError([&] { StateStore store(directory, key_); }),
              messages::kDirectoryNotPrivate);
    // The refusal must come before the lock file is made. In the link case this path leads into
    // the target, which therefore has to be untouched too.
    EXPECT_FALSE(fs::exists(qx::support::joinPath(directory, "bridge.lock")));
  }
}

// The mode stays 0700, so ownership is the one thing wrong. Root could open the directory
// regardless of its bits, which means the refusal has to come from an explicit check of the owner.
TEST_F(StateStoreTest, RefusesDirectoryOfAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  ASSERT_EQ(::mkdir((base_ + "/pilot").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(bridgeError([&] { StateStore store(dir_, key_); }), messages::kDirectoryNotPrivate);
}

TEST_F(StateStoreTest, DirectoryThatCannotBeCreatedRaisesTheFileSystemError) {
  // A regular file takes the place of the parent, so creating "state" below it must fail.
  writeFile(base_ + "/pilot", "a file where a directory should be");
  EXPECT_THROW(StateStore(dir_, key_), std::system_error);
}

TEST_F(StateStoreTest, LockFileThatCannotBeOpenedIsRefused) {
  fs::create_directories(dir_);
  // create_directories follows the umask and commonly leaves 0755. Without this the store would
  // refuse the directory itself and never reach the lock file.
  fs::permissions(dir_, fs::perms::owner_all);
  const std::string lock = path("bridge.lock");
  writeFile(base_ + "/elsewhere", "");
  // The link leads to an ordinary file that could be opened, so a refusal shows that the link is
  // not followed.
  ASSERT_EQ(::symlink((base_ + "/elsewhere").c_str(), lock.c_str()), 0);
  EXPECT_EQ(bridgeError([&] { StateStore store(dir_, key_); }), messages::kCannotOpenLock);
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
  EXPECT_EQ(bridgeError([&] { StateStore store(dir_, key_); }), messages::kCannotOpenLock);
}

// Both stores live in one process, so the lock has to conflict there as well. POSIX record locks
// taken with fcntl belong to the process and would let the second store in.
TEST_F(StateStoreTest, SecondStoreOnTheDirectoryIsRefusedUntilTheFirstIsGone) {
  auto first = std::make_unique<StateStore>(dir_, key_);
  EXPECT_EQ(bridgeError([&] { StateStore second(dir_, key_); }), messages::kAnotherBridge);
  first.reset();
  EXPECT_NO_THROW(StateStore again(dir_, key_));
}

// Exit status of a child process that tries to open the store.
int openInChildProcess(const std::string& directory, const Bytes& key) {
  const pid_t child = ::fork();
  if (child == 0) {
    // 0 means the store opened, 3 that another bridge holds the lock, 4 a different bridge error,
    // 5 any other exception. The parent returns -1 when the fork or wait fails or the child does
    // not exit normally. The child leaves through _exit so that it runs neither the test
    // framework's exit handlers nor a second flush of buffered output.
    int status = 0;
    try {
      StateStore store(directory, key);
    } catch (const BridgeError& e) {
      status = e.description() == messages::kAnotherBridge ? 3 : 4;
    } catch (...) {
      status = 5;
    }
    ::_exit(status);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// fork also copies `held` into the child, and that inherited copy must not let the child open the
// directory again. The second call forks after the release, so it expects 0.
TEST_F(StateStoreTest, LockExcludesAnotherProcess) {
  auto held = std::make_unique<StateStore>(dir_, key_);
  EXPECT_EQ(openInChildProcess(dir_, key_), 3);
  held.reset();
  EXPECT_EQ(openInChildProcess(dir_, key_), 0);
}

TEST_F(StateStoreTest, EmptyDirectoryLoadsAnEnabledStateWithoutWriting) {
  StateStore store(dir_, key_);
  const State state = store.load(kGeneration);
  EXPECT_EQ(state, State(kGeneration));
  EXPECT_TRUE(state.enabled);
  EXPECT_FALSE(state.cursor.has_value());
  EXPECT_EQ(state.version, 1);
  // Loading with no ledger yields a default state and leaves no file; the lock came from opening
  // the store.
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"bridge.lock"});
}

TEST_F(StateStoreTest, SaveWritesPrivateLedgerThatLoadsBack) {
  StateStore store(dir_, key_);
  const State state = sampleState(kGeneration);
  store.save(state);
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"bridge.lock", "ledger.aesgcm"}));
  EXPECT_EQ(modeOf(path("ledger.aesgcm")), 0600u);
  const std::string sealed = readFile(path("ledger.aesgcm"));
  // A 12-byte nonce, ciphertext as long as the plain text, and a 16-byte tag: a state of 1000
  // canonical bytes gives a file of 1028.
  EXPECT_EQ(sealed.size(), 12 + canonical(state).size() + 16);
  EXPECT_EQ(sealed.find("Book a table"), std::string::npos);  // never in the clear
  EXPECT_EQ(store.load(kGeneration), state);
}

TEST_F(StateStoreTest, TwoSavesOfOneStateDifferButLoadTheSame) {
  StateStore store(dir_, key_);
  const State state = sampleState(kGeneration);
  store.save(state);
  const std::string first = readFile(path("ledger.aesgcm"));
  store.save(state);
  const std::string second = readFile(path("ledger.aesgcm"));
  EXPECT_EQ(first.size(), second.size());
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));  // fresh nonce
  EXPECT_NE(first, second);
  EXPECT_EQ(store.load(kGeneration), state);
  // Each file carries its own nonce, so the earlier bytes open again even after a later save.
  writeFile(path("ledger.aesgcm"), first);
  EXPECT_EQ(store.load(kGeneration), state);
}

TEST_F(StateStoreTest, ChangedLedgerOrWrongKeyFailsAuthentication) {
  const State state = sampleState(kGeneration);
  {
    StateStore store(dir_, key_);
    store.save(state);
  }
  const std::string sealed = readFile(path("ledger.aesgcm"));
  StateStore store(dir_, key_);
  // The offsets hit the first and last nonce bytes, the first ciphertext byte, the middle, and the
  // last tag byte. Each round starts from the intact file and flips a single bit.
  for (const size_t offset :
       {size_t{0}, size_t{11}, size_t{12}, sealed.size() / 2, sealed.size() - 1}) {
    SCOPED_TRACE(offset);
    std::string flipped = sealed;
    flipped[offset] = static_cast<char>(flipped[offset] ^ 0x01);
    writeFile(path("ledger.aesgcm"), flipped);
    EXPECT_THROW(store.load(kGeneration), qx::support::AuthenticationError);
  }
  // Nonce and tag alone take 28 bytes, so 27 is one short of the smallest possible ledger.
  writeFile(path("ledger.aesgcm"), sealed.substr(0, 27));  // shorter than nonce and tag
  EXPECT_THROW(store.load(kGeneration), qx::support::CryptoError);
}

TEST_F(StateStoreTest, WrongKeyFailsAuthentication) {
  {
    StateStore store(dir_, key_);
    store.save(sampleState(kGeneration));
  }
  StateStore store(dir_, qx::support::randomBytes(32));
  EXPECT_THROW(store.load(kGeneration), qx::support::AuthenticationError);
}

TEST_F(StateStoreTest, LedgerOfAnotherGenerationOrVersionIsRefused) {
  StateStore store(dir_, key_);
  store.save(sampleState(kGeneration));
  EXPECT_EQ(bridgeError([&] { store.load(kOtherGeneration); }), messages::kGenerationChanged);
  // save does not check the version; load does, and reports it with the same message as a changed
  // generation.
  State future = sampleState(kGeneration);
  future.version = 2;
  store.save(future);
  EXPECT_EQ(bridgeError([&] { store.load(kGeneration); }), messages::kGenerationChanged);
}

TEST_F(StateStoreTest, DecodeErrorsPassUnchanged) {
  StateStore store(dir_, key_);
  // Sealed with the right key, so authentication passes and the missing fields are what fails.
  // Generation "x" also differs from the one asked for, yet the decode error wins because decoding
  // comes first.
  const Bytes sealed = qx::support::sealAesGcm(key_, R"({"generation":"x"})");
  writeFile(path("ledger.aesgcm"), std::string(sealed.begin(), sealed.end()));
  EXPECT_THROW(store.load(kGeneration), DecodeError);
}

TEST_F(StateStoreTest, LoadRefusesLedgerOverTheSizeLimit) {
  StateStore store(dir_, key_);
  // One byte over: the size is judged before any decryption, or this junk would fail
  // authentication instead.
  writeFile(path("ledger.aesgcm"), std::string(kMaxLedgerBytes + 1, 'x'));
  EXPECT_EQ(bridgeError([&] { store.load(kGeneration); }), messages::kLedgerTooLarge);
  // At the limit the size is fine and the cipher decides.
  writeFile(path("ledger.aesgcm"), std::string(kMaxLedgerBytes, 'x'));
  EXPECT_THROW(store.load(kGeneration), qx::support::AuthenticationError);
}

TEST_F(StateStoreTest, LoadDoesNotFollowALinkedLedger) {
  StateStore store(dir_, key_);
  const std::string elsewhere = base_ + "/ledger-elsewhere";
  {
    // This ledger has the same key and generation, so following the link would load it without
    // complaint. The other store uses its own directory and so its own lock.
    StateStore other(base_ + "/other", key_);
    other.save(sampleState(kGeneration));
    fs::rename(base_ + "/other/ledger.aesgcm", elsewhere);
  }
  ASSERT_EQ(::symlink(elsewhere.c_str(), path("ledger.aesgcm").c_str()), 0);
  EXPECT_THROW(store.load(kGeneration), std::system_error);
}

TEST_F(StateStoreTest, SaveRefusesALedgerOverTheLimitAndKeepsTheOldOne) {
  StateStore store(dir_, key_);
  const State small = sampleState(kGeneration);
  store.save(small);

  // Grow one text until the sealed ledger is exactly at the limit.
  State big = small;
  big.inbound[0].text.clear();
  // Everything but the text itself: the canonical form with empty text plus 28 bytes of nonce and
  // tag. Each 'a' needs no escaping and adds exactly one byte, so the sealed size lands on the
  // limit.
  const size_t overhead = canonical(big).size() + 12 + 16;
  big.inbound[0].text.assign(kMaxLedgerBytes - overhead, 'a');
  store.save(big);
  EXPECT_EQ(fs::file_size(path("ledger.aesgcm")), kMaxLedgerBytes);
  EXPECT_EQ(store.load(kGeneration), big);

  // Put the small state back first, so that the load below can tell the old ledger from the
  // refused one.
  store.save(small);
  big.inbound[0].text.push_back('a');
  EXPECT_EQ(bridgeError([&] { store.save(big); }), messages::kLedgerFull);
  EXPECT_EQ(store.load(kGeneration), small);
  // The refused save leaves no temporary file either.
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"bridge.lock", "ledger.aesgcm"}));
}

TEST_F(StateStoreTest, SaveIntoARemovedDirectoryRaisesTheWriteError) {
  StateStore store(dir_, key_);
  fs::remove_all(dir_);
  EXPECT_THROW(store.save(sampleState(kGeneration)), std::system_error);
}

// ---- the ledger key ----

const std::string kService =
    std::string(qx::build::kVendorIdentifierPrefix) + ".zel.imessage.private-pilot";

// Names a save killed half way would leave, and names that only look alike.
const std::string kLeftover = ".ledger.aesgcm.0123456789abcdef.tmp";
// Matches the temporary name pattern, but the test makes it a directory.
const std::string kOtherLeftover = ".ledger.aesgcm.fedcba9876543210.tmp";
// Each misses the pattern in its own way: another base name, upper-case hex digits, too few
// digits, and no leading dot or random part.
const std::vector<std::string> kLookAlikes = {".config.json.0123456789abcdef.tmp",
                                              ".ledger.aesgcm.0123456789ABCDEF.tmp",
                                              ".ledger.aesgcm.0123.tmp", "ledger.aesgcm.tmp"};

TEST_F(StateStoreTest, OpeningRemovesTemporaryLedgersLeftBehindAndNothingElse) {
  {
    StateStore store(dir_, key_);
    store.save(sampleState(kGeneration));
  }
  writeFile(path(kLeftover), "half a ledger");
  fs::create_directory(path(kOtherLeftover));  // not a regular file: not ours
  for (const auto& name : kLookAlikes) writeFile(path(name), "x");
  StateStore store(dir_, key_);
  std::vector<std::string> expected = kLookAlikes;
  expected.insert(expected.end(), {kOtherLeftover, "bridge.lock", "ledger.aesgcm"});
  // namesIn is compared as a sorted list, so the expected names need the same order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(namesIn(dir_), expected);
  EXPECT_EQ(store.load(kGeneration), sampleState(kGeneration));
}

TEST(KeychainKey, MadeOnFirstUseThenReturnedAsStored) {
  FakeSecretStore secrets;
  const Bytes key = StateStore::keychainKey(secrets, kGeneration);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(secrets.value(kService, kGeneration), key);
  EXPECT_EQ(secrets.adds(), 1u);
  EXPECT_EQ(StateStore::keychainKey(secrets, kGeneration), key);
  // The second call found the stored key and added nothing.
  EXPECT_EQ(secrets.adds(), 1u);
  const Bytes other = StateStore::keychainKey(secrets, kOtherGeneration);
  EXPECT_NE(other, key);
  EXPECT_EQ(secrets.itemCount(), 2u);
}

TEST(KeychainKey, FailuresGiveTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(FakeSecretStore&)> arrange;
    std::string_view message;
  };
  // The planted keys of 31 and 33 bytes sit on either side of the required 32, and a wrong length
  // gives the same message as a locked store.
  const Case cases[] = {
      {"locked", [](FakeSecretStore& s) { s.failReads(true); }, messages::kUnlockKeychain},
      {"short key", [](FakeSecretStore& s) { s.put(kService, kGeneration, Bytes(31, 7)); },
       messages::kUnlockKeychain},
      {"long key", [](FakeSecretStore& s) { s.put(kService, kGeneration, Bytes(33, 7)); },
       messages::kUnlockKeychain},
      {"add refused", [](FakeSecretStore& s) { s.failAdds(true); }, messages::kCannotSaveKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSecretStore secrets;
    c.arrange(secrets);
    EXPECT_EQ(bridgeError([&] { StateStore::keychainKey(secrets, kGeneration); }), c.message);
  }
  FakeSecretStore locked;
  locked.failReads(true);
  bridgeError([&] { StateStore::keychainKey(locked, kGeneration); });
  EXPECT_EQ(locked.adds(), 0u);  // a locked store is never overwritten with a new key
}

TEST(KeychainKey, DeleteIgnoresMissingItemsAndFailures) {
  FakeSecretStore secrets;
  StateStore::keychainKey(secrets, kGeneration);
  StateStore::deleteKeychainKey(secrets, kGeneration);
  EXPECT_EQ(secrets.itemCount(), 0u);
  StateStore::deleteKeychainKey(secrets, kGeneration);
  secrets.failRemoves(true);
  StateStore::deleteKeychainKey(secrets, kOtherGeneration);
  // Counts attempts: one that removed the key, one on a missing item, one made to fail. An
  // exception from any of them would have failed the test.
  EXPECT_EQ(secrets.removes(), 3u);
}

TEST_F(StateStoreTest, KeyInTheLinuxSecretStoreOpensTheLedgerAfterARestart) {
  qx::platform::FileSecretStore secrets(base_ + "/secrets");
  const State state = sampleState(kGeneration);
  {
    StateStore store(dir_, StateStore::keychainKey(secrets, kGeneration));
    store.save(state);
  }
  // The key must come back from the files: a newly made one would fail authentication on load.
  StateStore store(dir_, StateStore::keychainKey(secrets, kGeneration));
  EXPECT_EQ(store.load(kGeneration), state);
  StateStore::deleteKeychainKey(secrets, kGeneration);
  Bytes none;
  EXPECT_EQ(secrets.read(kService, kGeneration, none), qx::platform::SecretStatus::kNotFound);
}

// ---- the owner's revocation ----

class OwnRevokeTest : public StateStoreTest {
 protected:
  // A paired directory: config.json naming the generation, its key, a ledger.
  void pair() {
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    // ownRevoke learns from this generation which key to delete.
    writeFile(path("config.json"),
              std::string(R"({"generation":")") + kGeneration + R"(","version":1})");
    // Replaces the random key from SetUp, so that later stores in the test can open this ledger.
    // The store below closes on return and frees the lock.
    key_ = StateStore::keychainKey(secrets_, kGeneration);
    StateStore store(dir_, key_);
    store.save(sampleState(kGeneration));
  }

  FakeSecretStore secrets_;
};

TEST_F(OwnRevokeTest, WithABridgeRunningStillStopsAndDestroysButReportsFalse) {
  pair();
  writeFile(path("STOP"), "left by hand");
  // Must open before the leftover is written, since opening a store clears such files away.
  StateStore running(dir_, key_);
  // The running bridge may be writing it: it stays.
  writeFile(path(kLeftover), "a save in progress");
  EXPECT_FALSE(ownRevoke(secrets_, dir_, 0));
  EXPECT_TRUE(fs::exists(running.stopURL()));
  // The existing STOP had text and is replaced by an empty one.
  EXPECT_EQ(readFile(running.stopURL()), "");
  EXPECT_EQ(modeOf(running.stopURL()), 0600u);
  EXPECT_FALSE(secrets_.value(kService, kGeneration).has_value());
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{kLeftover, "STOP", "bridge.lock"}));
}

TEST_F(OwnRevokeTest, WithoutABridgeReportsTrue) {
  pair();
  // Same file as in the test above, but with nobody holding the lock it is removed.
  writeFile(path(kLeftover), "half a ledger");
  EXPECT_TRUE(ownRevoke(secrets_, dir_, 0));
  EXPECT_EQ(secrets_.itemCount(), 0u);
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"STOP", "bridge.lock"}));
}

TEST_F(OwnRevokeTest, WaitsForABridgeToLetGo) {
  pair();
  auto running = std::make_unique<StateStore>(dir_, key_);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    running.reset();
  });
  const auto start = std::chrono::steady_clock::now();
  const bool freed = ownRevoke(secrets_, dir_, 5);
  const auto waited = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_TRUE(freed);
  // The lock is freed after about 100 ms but noticed no sooner than 250 ms, so the tries are
  // spaced out. Finishing under 4 s shows that the 5 s allowance is a ceiling and not a fixed
  // wait.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(4));
}

TEST_F(OwnRevokeTest, WithoutConfigurationOrDirectoryStillWritesStop) {
  EXPECT_TRUE(ownRevoke(secrets_, dir_, 0));  // the directory did not exist
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"STOP", "bridge.lock"}));
  // No configuration means no generation, so there is no key to ask for.
  EXPECT_EQ(secrets_.removes(), 0u);
}

TEST_F(OwnRevokeTest, UnusableConfigurationDeletesNoKeyButRemovesTheFiles) {
  for (const char* config : {"[]", R"({"generation":42})", "not json", ""}) {
    SCOPED_TRACE(config);
    // Pairs again in the same directory each round. The key survives the previous revocation and
    // is reused, and the STOP left there does not prevent opening the store.
    pair();
    writeFile(path("config.json"), config);
    EXPECT_TRUE(ownRevoke(secrets_, dir_, 0));
    EXPECT_EQ(secrets_.removes(), 0u);
    EXPECT_TRUE(secrets_.value(kService, kGeneration).has_value());
    EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"STOP", "bridge.lock"}));
  }
}

}  // namespace
}  // namespace zel::bridge
