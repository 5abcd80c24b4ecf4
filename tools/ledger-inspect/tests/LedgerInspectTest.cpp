// zel-ledger-inspect on real state directories written by the bridge.
#include "ledger-inspect/LedgerInspect.hpp"

#include <stdlib.h>

#include <thread>

#include "imessage-bridge/BridgeCore/Bridge.hpp"
#include "imessage-bridge/BridgeCore/StateStore.hpp"
#include "imessage-bridge/tests/ProgramHarness.hpp"
#include "platform/linux/FileSecretStore.hpp"
#include "platform/linux/PlacedSecretStore.hpp"
#include "platform/testing/OwnerServices.hpp"
#include "qx/BuildConfig.hpp"
#include "support/Json.hpp"

namespace zel::inspect {
namespace {

using bridge::Audit;

// A chain of `count` entries as the engine writes them.
std::vector<Audit> chainOf(size_t count, std::string previous = std::string(64, '0')) {
  std::vector<Audit> audit;
  for (size_t i = 0; i < count; ++i) {
    Audit entry{1800000000.5 + static_cast<double>(i), "inbound_admitted",
                bridge::digest(std::to_string(i)), previous, ""};
    entry.hash = bridge::auditHash(entry.previous, entry.at, entry.event, entry.subject);
    previous = entry.hash;
    audit.push_back(entry);
  }
  return audit;
}

TEST(CheckChain, FindsTheFirstEntryThatFailsAndWhy) {
  struct Case {
    const char* name;
    std::function<void(std::vector<Audit>&)> edit;
    std::optional<size_t> brokenAt;
    std::string_view why;
  };
  const Case cases[] = {
      {"untouched", [](auto&) {}, std::nullopt, ""},
      {"no entries", [](auto& a) { a.clear(); }, std::nullopt, ""},
      {"an event renamed", [](auto& a) { a[2].event = "kill_switch"; }, 2,
       sentences::kHashMismatch},
      {"a time moved", [](auto& a) { a[3].at += 1; }, 3, sentences::kHashMismatch},
      {"an entry dropped", [](auto& a) { a.erase(a.begin() + 1); }, 1, sentences::kNotChained},
      {"two entries swapped", [](auto& a) { std::swap(a[1], a[2]); }, 1, sentences::kNotChained},
      {"the oldest dropped from a short chain", [](auto& a) { a.erase(a.begin()); }, 0,
       sentences::kFirstNotGenesis},
      {"an entry rewritten and re-hashed",
       [](auto& a) {
         a[2].subject = bridge::digest("other");
         a[2].hash = bridge::auditHash(a[2].previous, a[2].at, a[2].event, a[2].subject);
       },
       3, sentences::kNotChained},
  };
  for (const Case& c : cases) {
    std::vector<Audit> audit = chainOf(5);
    c.edit(audit);
    const ChainCheck check = checkChain(audit);
    EXPECT_EQ(check.brokenAt, c.brokenAt) << c.name;
    EXPECT_EQ(check.why, c.why) << c.name;
    EXPECT_FALSE(check.trimmed) << c.name;
  }
  // At its bound the chain has lost its oldest entries: the first names one
  // that is gone.
  const ChainCheck full = checkChain(chainOf(bridge::kMaxAudit, bridge::digest("dropped")));
  EXPECT_FALSE(full.brokenAt);
  EXPECT_TRUE(full.trimmed);
}

const std::string kInspector = std::string(QX_BIN_DIR) + "/zel-ledger-inspect";
const std::vector<std::string> kLive = {"QX_ZEL_IMESSAGE_LIVE_READ=1"};

class LedgerInspectProgram : public bridge::testing::ProgramHarness {
 protected:
  // A directory paired in "own" mode, served by a real bridge for a while:
  // a first poll, then one owner message admitted.
  void SetUp() override {
    installMessagesDatabase();
    const auto paired = run({"--own-setup", "--state-dir", dir_}, sessionEnvironment(),
                            R"({"handle":"+15555550100"})");
    ASSERT_EQ(paired.out, "{\"existing\":false,\"ok\":true}\n") << paired.err;
    auto bridge = start({"--stdio", "--state-dir", dir_}, live());
    ask(*bridge, R"({"id":"1","method":"poll"})");
    // The database under the name and marker the fixture library asks for.
    write("writer/SYNTHETIC_ONLY", "");
    std::filesystem::create_hard_link(path("Library/Messages/chat.db"),
                                      path("writer/chat.fixture.sqlite"));
    auto db = fixture::ChatFixture::open(path("writer/chat.fixture.sqlite"));
    const int64_t handle = *db.findHandle("+15555550100", fixture::Service::kIMessage);
    fixture::Message m;
    m.text = kSecretText;
    m.fromMe = true;
    m.sentFrom = "+15555550100";
    m.at = bridge::systemNow();
    db.addMessage(*db.findDirectChat(handle, fixture::Service::kIMessage), handle, m);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const auto polled = ask(*bridge, R"({"id":"2","method":"poll"})");
    ASSERT_EQ(polled["result"]["events"].size(), 1u) << polled;
    bridge->closeInput();
    ASSERT_EQ(WEXITSTATUS(bridge->wait()), 0);
  }

  qx::support::Json ask(qx::support::Child& bridge, const std::string& line) {
    bridge.send(line);
    const auto answer = bridge.receive();
    return answer ? qx::support::parseJson(*answer) : qx::support::Json();
  }

  // What the programs see of the desktop session besides HOME.
  virtual std::vector<std::string> sessionEnvironment() const { return {}; }
  std::vector<std::string> live() const {
    std::vector<std::string> env = sessionEnvironment();
    env.insert(env.end(), kLive.begin(), kLive.end());
    return env;
  }

  qx::support::ProcessResult inspect(std::optional<std::vector<std::string>> session = {}) {
    qx::support::ProcessOptions options;
    options.path = kInspector;
    options.args = {"--state-dir", dir_};
    options.environment = environment(session.value_or(sessionEnvironment()));
    options.timeLimit = std::chrono::seconds(60);
    return qx::support::runProcess(options);
  }

  // The ledger as it stands, opened with its key from the file store.
  bridge::State ledger() {
    auto store = secrets();
    return *bridge::readLedger(path("a/ledger.aesgcm"),
                               bridge::StateStore::keychainKey(store, generation()));
  }
  // Seals `state` with the pairing's own key, as a bridge would.
  void reseal(const bridge::State& state) {
    auto store = secrets();
    bridge::StateStore(dir_, bridge::StateStore::keychainKey(store, generation())).save(state);
  }

  // The pairing's key store and key, as the programs find them.
  qx::platform::FileSecretStore secrets() {
    ::setenv("XDG_DATA_HOME", path(".local/share").c_str(), 1);
    qx::platform::FileSecretStore store(qx::platform::FileSecretStore::defaultRoot());
    ::unsetenv("XDG_DATA_HOME");
    return store;
  }
  std::string generation() const {
    return bridge::decodeText<bridge::Configuration>(read("a/config.json")).generation;
  }

  static constexpr const char* kSecretText = "Book the dentist, my PIN is 4321";
  const std::string dir_ = path("a");
};

TEST_F(LedgerInspectProgram, IntactLedgerIsReportedWithoutMessageText) {
  const auto result = inspect();
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find(std::string(sentences::kIntact) + "\n" +
                            std::string(sentences::kCannotSee) + "\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find(sentences::kNoBridge), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Inbound requests: 1 (pending 1)"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("paired_at_current_row_no_history"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("inbound_admitted"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find(kSecretText), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("PIN"), std::string::npos);
}

TEST_F(LedgerInspectProgram, ReadsBesideARunningBridgeWithoutDisturbingIt) {
  const std::string before = read("a/ledger.aesgcm");
  auto bridge = start({"--stdio", "--state-dir", dir_}, kLive);
  ASSERT_TRUE(ask(*bridge, R"({"id":"1","method":"status"})").contains("result"));
  const auto result = inspect();
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find(sentences::kBridgeRunning), std::string::npos) << result.out;
  // The bridge still owns its directory and serves.
  EXPECT_TRUE(ask(*bridge, R"({"id":"2","method":"status"})").contains("result"));
  bridge->closeInput();
  EXPECT_EQ(WEXITSTATUS(bridge->wait()), 0);
}

TEST_F(LedgerInspectProgram, FlippedByteIsNotAuthentic) {
  std::string ledger = read("a/ledger.aesgcm");
  ledger[ledger.size() / 2] ^= 0x20;
  write("a/ledger.aesgcm", ledger);
  const auto result = inspect();
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find(sentences::kNotAuthentic), std::string::npos) << result.out;
}

TEST_F(LedgerInspectProgram, ChainEditedAndResealedIsBroken) {
  bridge::State state = ledger();
  ASSERT_GE(state.audit.size(), 3u);
  state.audit[1].event = "stale_or_invalid_ignored";  // a decision rewritten after the fact
  reseal(state);
  const auto result = inspect();
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_NE(result.out.find(std::string(sentences::kBroken) + " at entry #1 of "),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find(sentences::kHashMismatch), std::string::npos) << result.out;
}

TEST_F(LedgerInspectProgram, MissingKeyOrPairingCannotBeRead) {
  auto store = secrets();
  ASSERT_EQ(store.remove(bridge::kKeychainService, generation()),
            qx::platform::SecretStatus::kSuccess);
  const auto noKey = inspect();
  EXPECT_EQ(noKey.status, 1);
  EXPECT_NE(noKey.out.find(sentences::kNoKey), std::string::npos) << noKey.out;

  std::filesystem::remove(path("a/config.json"));
  const auto noPairing = inspect();
  EXPECT_EQ(noPairing.status, 1);
  EXPECT_NE(noPairing.out.find(sentences::kNoPairing), std::string::npos) << noPairing.out;
}

// The inspector holds the ledger to the bridge's own load checks: what the
// bridge refuses to start with is broken here too.
TEST_F(LedgerInspectProgram, LedgerTheBridgeRefusesIsBroken) {
  const bridge::State original = ledger();
  struct Case {
    const char* name;
    std::function<void(bridge::State&)> edit;
    std::string detail;
  };
  const Case cases[] = {
      {"a later format version", [](bridge::State& s) { s.version = 2; }, "ledger version 2,"},
      {"another pairing's generation",
       [](bridge::State& s) { s.generation = "5D4C3B2A-1908-4F7E-8D6C-5B4A39281706"; },
       "generation 5D4C3B2A-1908-4F7E-8D6C-5B4A39281706;"},
  };
  for (const Case& c : cases) {
    bridge::State state = original;
    c.edit(state);
    reseal(state);
    const auto result = inspect();
    EXPECT_EQ(result.status, 1) << c.name << "\n" << result.out;
    EXPECT_NE(result.out.find(std::string(sentences::kRefused) + ": " +
                              std::string(bridge::messages::kGenerationChanged)),
              std::string::npos)
        << c.name << "\n" << result.out;
    EXPECT_NE(result.out.find(c.detail), std::string::npos) << c.name << "\n" << result.out;
    EXPECT_EQ(result.out.find(sentences::kIntact), std::string::npos) << c.name;
    // The bridge itself refuses the same ledger with the same sentence.
    bridge::testing::expectFailure(run({"--stdio", "--state-dir", dir_}, live()),
                                   bridge::messages::kGenerationChanged);
  }
}

TEST_F(LedgerInspectProgram, PairedDirectoryWithoutItsLedgerIsBroken) {
  std::filesystem::remove(path("a/ledger.aesgcm"));
  const auto result = inspect();
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_NE(result.out.find(std::string(sentences::kLedgerLost) + "\n" +
                            std::string(sentences::kStartsEmpty) + "\n"),
            std::string::npos)
      << result.out;
  EXPECT_FALSE(exists("a/ledger.aesgcm"));

  // Lost under a running bridge, which still has its state and writes it
  // again when it saves.
  auto bridge = start({"--stdio", "--state-dir", dir_}, live());
  ASSERT_TRUE(ask(*bridge, R"({"id":"1","method":"status"})").contains("result"));
  ASSERT_TRUE(exists("a/ledger.aesgcm"));  // its start saved one
  std::filesystem::remove(path("a/ledger.aesgcm"));
  const auto running = inspect();
  EXPECT_EQ(running.status, 1) << running.out;
  EXPECT_NE(running.out.find(std::string(sentences::kLedgerLost) + "\n" +
                             std::string(sentences::kRunningRewrites) + "\n"),
            std::string::npos)
      << running.out;
  bridge->closeInput();
  EXPECT_EQ(WEXITSTATUS(bridge->wait()), 0);
}

// Nothing outside the file anchors the chain: a ledger whose newest entries
// were dropped and sealed again with its key cannot be told from a complete
// one, and the report says so rather than calling it complete.
TEST_F(LedgerInspectProgram, TruncatedAndResealedLedgerReadsIntactWithTheCaveat) {
  bridge::State state = ledger();
  ASSERT_GE(state.audit.size(), 2u);
  state.audit.pop_back();
  state.inbound.clear();
  reseal(state);
  const auto result = inspect();
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find(sentences::kIntact), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(sentences::kCannotSee), std::string::npos) << result.out;
}

TEST_F(LedgerInspectProgram, WritesNothing) {
  const auto before = qx::support::testing::namesIn(dir_);
  const std::string ledger = read("a/ledger.aesgcm");
  EXPECT_EQ(inspect().status, 0);
  EXPECT_EQ(qx::support::testing::namesIn(dir_), before);
  EXPECT_EQ(read("a/ledger.aesgcm"), ledger);
}

// The ledger key in the session's keyring (gnome-keyring on a private bus),
// where --own-setup put it: the inspector finds it where the bridge does,
// and a locked keyring stops both with the same sentence.
class LedgerInspectWithKeyring : public LedgerInspectProgram {
 protected:
  void SetUp() override {
    services_ = std::make_unique<qx::platform::testing::OwnerServices>(
        qx::platform::testing::OwnerServices::Options().withKeyring());
    LedgerInspectProgram::SetUp();
  }
  std::vector<std::string> sessionEnvironment() const override {
    return services_ ? services_->environment() : std::vector<std::string>{};
  }

  std::unique_ptr<qx::platform::testing::OwnerServices> services_;
};

TEST_F(LedgerInspectWithKeyring, ReadsTheLedgerTheBridgeReadsAndRefusesALockedKeyring) {
  const std::string service =
      std::string(qx::build::kVendorIdentifierPrefix) + ".zel.imessage.private-pilot";
  ASSERT_EQ(services_->command("keyring find " + service + " " + generation()).size(), 1u);
  // The file store holds only the record of where the key lives.
  std::vector<uint8_t> ignored;
  EXPECT_EQ(secrets().read(service, generation(), ignored),
            qx::platform::SecretStatus::kNotFound);
  EXPECT_EQ(secrets().read(qx::platform::PlacedSecretStore::recordService(service), generation(),
                           ignored),
            qx::platform::SecretStatus::kSuccess);

  const auto intact = inspect();
  EXPECT_EQ(intact.status, 0) << intact.out;
  EXPECT_NE(intact.out.find(sentences::kIntact), std::string::npos) << intact.out;
  EXPECT_NE(intact.out.find("Inbound requests: 1 (pending 1)"), std::string::npos) << intact.out;

  services_->command("keyring lock");
  const std::string unlock = std::string(bridge::messages::kUnlockKeychain);
  const std::vector<std::pair<const char*, std::vector<std::string>>> sessions = {
      {"keyring locked", sessionEnvironment()},
      {"no keyring in the session", {}},
  };
  for (const auto& [name, session] : sessions) {
    const auto refused = inspect(session);
    EXPECT_EQ(refused.status, 1) << name << "\n" << refused.out;
    EXPECT_NE(refused.out.find(std::string(sentences::kKeyUnavailable) + ": " + unlock + "\n"),
              std::string::npos)
        << name << "\n" << refused.out;
    // The bridge stops at the same point with the same sentence.
    std::vector<std::string> env = session;
    env.insert(env.end(), kLive.begin(), kLive.end());
    bridge::testing::expectFailure(run({"--stdio", "--state-dir", dir_}, env), unlock);
  }

  services_->command("keyring unlock");
  const auto again = inspect();
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find(sentences::kIntact), std::string::npos) << again.out;
}

}  // namespace
}  // namespace zel::inspect
