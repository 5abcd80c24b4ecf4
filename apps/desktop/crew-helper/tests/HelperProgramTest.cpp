// The helper as a program, between the stand-in desktop app (its signed
// parent) and the stand-in team engine.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "ChildProcesses.hpp"
#include "HelperHarness.hpp"
#include "crew-helper/Helper.hpp"
#include "platform/testing/TestSigning.hpp"
#include "qx/BuildConfig.hpp"

namespace qx::helper::testing {
namespace {

using support::testing::TempDir;
using support::testing::writeFile;

// A std::string, so that the tests can append suffixes with +.
const std::string kPrefix(build::kVendorIdentifierPrefix);

// Orphans of the programs under test (a helper whose desktop app was killed,
// an engine whose helper ended) come to this process, which reaps them.
class HelperProgramTest : public ::testing::Test {
 protected:
  // Without this, orphans would go to init or another reaper, and a waitpid on the helper's
  // process id would fail here.
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override {
    // WNOHANG returns 0 while the remaining children still run and -1 when there are none, so the
    // loop collects what has ended and never blocks on a process that lives on.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  // New for each test, with consent already granted for kGeneration, the generation that
  // handshake() sends.
  DataDir data_;
};

TEST_F(HelperProgramTest, SignedParentIsServed) {
  Session session(zelIn(kAppBundle));
  const auto ready = session.start(data_);
  ASSERT_TRUE(ready);
  // Compares the whole frame, so an added, missing or renamed field fails as well as a wrong
  // value.
  EXPECT_EQ(*ready, (Json{{"protocolVersion", 1},
                          {"helperVersion", "1"},
                          {"helperIdentifier", kPrefix + ".desktop.crew-helper"},
                          {"token", kToken},
                          {"ready", true},
                          {"schemaMin", 1},
                          {"schemaMax", 1},
                          {"helperBuild", "development"}}));
  const auto status = session.ask(Json{{"operation", "desktopControlStatus"}});
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["result"]["data"]["accessibility"]["trusted"], false);
  // End of input is the normal way to stop: nothing more is written and the status is 0.
  session.closeInput();
  EXPECT_FALSE(session.receive());
  EXPECT_EQ(session.status(), 0);
}

// Puts the handshake in the pipe before the program starts and looks at what is left when it has
// ended. Finding every byte still there shows that the parent was judged before the token could be
// read.
TEST_F(HelperProgramTest, AnyOtherParentIsRefusedBeforeAnythingIsRead) {
  const platform::testing::Identity authority = platform::testing::buildAuthority(QX_SIGNING_DIR);
  TempDir keys("zel-keys");
  struct Case {
    const char* name;
    std::function<void(BundleCopy&)> change;
    bool runZelDirectly = true;  // else the test process is the parent
  };
  const std::vector<Case> cases = {
      {"unsigned parent", [](BundleCopy& b) { std::filesystem::remove(b.zel() + ".sig"); }},
      {"parent signed under another identifier",
       [](BundleCopy& b) { sign(b.zel(), kPrefix + ".desktop.other"); }},
      {"parent signed by another team",
       [&](BundleCopy& b) {
         // The leaf comes from the build's own authority, so this case turns on the team and not
         // on an unknown issuer.
         const auto leaf =
             platform::testing::makeLeaf(keys.path(), "other-team", "OTHERTEAM1", authority);
         sign(b.zel(), kPrefix + ".desktop", std::make_pair(leaf.certificate, leaf.key));
       }},
      {"parent changed after signing",
       [](BundleCopy& b) { std::ofstream(b.zel(), std::ios::app) << '\0'; }},
      {"parent's Info.plist changed",
       [](BundleCopy& b) {
         // One newline leaves the property list's meaning unchanged, so the refusal has to come
         // from the file's bytes and not from its values.
         std::ofstream(b.app() + "/Contents/Info.plist", std::ios::app) << "\n";
       }},
      {"helper allows another parent identifier",
       [](BundleCopy& b) {
         // editHelperInformation signs the helper again after the edit, so that the case tests the
         // identifier and not an outdated helper signature.
         b.editHelperInformation([](Json& info) {
           info["QXTeamAllowedParentIdentifier"] = kPrefix + ".desktop.other";
         });
       }},
      {"helper changed after signing",
       [](BundleCopy& b) { std::ofstream(b.helper(), std::ios::app) << '\0'; }},
      {"parent is not the desktop app", [](BundleCopy&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundleCopy bundle;
    c.change(bundle);
    // The parentPid of 1 is not the real parent, but it plays no part, since the frame must stay
    // unread.
    const std::string input = support::writeJson(handshake(data_, 1)) + "\n";
    const GuardedRun run = c.runZelDirectly ? runGuarded(bundle.zel(), {"run-helper"}, input)
                                            : runGuarded(bundle.helper(), {}, input);
    // A refused parent has its own exit status, unlike a refused handshake, which ends with 0 in
    // the next test.
    EXPECT_EQ(run.status, kVerificationFailed);
    EXPECT_EQ(run.unread, input);
    EXPECT_EQ(run.output, "");
  }
  // The same copy unchanged is served: a copied bundle works.
  BundleCopy bundle;
  Session session(bundle.zel());
  EXPECT_TRUE(session.start(data_));
}

// Here the parent is genuine and only the frame or the consent file is wrong. The helper then ends
// quietly: no ready frame, no error text on its output, and status 0.
TEST_F(HelperProgramTest, HandshakeFailuresEndWithoutAReadyFrame) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    // Runs on the data directory before the helper starts. The default does nothing, so cases that
    // only change the frame can leave it out.
    std::function<void(DataDir&)> prepare = [](DataDir&) {};
  };
  const std::vector<Case> cases = {
      {"token of 63", [](Json& h) { h["token"] = std::string(63, 'a'); }},
      {"token of 65", [](Json& h) { h["token"] = std::string(65, 'a'); }},
      {"instance of 31", [](Json& h) { h["instanceId"] = std::string(31, 'b'); }},
      {"instance of 33", [](Json& h) { h["instanceId"] = std::string(33, 'b'); }},
      {"relative data directory", [](Json& h) { h["dataDir"] = "data"; }},
      {"not the real parent", [](Json& h) { h["parentPid"] = h["parentPid"].get<int32_t>() + 1; }},
      {"protocol 2", [](Json& h) { h["protocolVersion"] = 2; }},
      {"generation the consent file does not grant",
       [](Json& h) { h["generation"] = kGeneration + 1; }},
      {"no consent file", [](Json&) {},
       [](DataDir& d) { std::filesystem::remove(d.consentFile()); }},
      {"group-writable consent file", [](Json&) {},
       [](DataDir& d) { ::chmod(d.consentFile().c_str(), 0664); }},
      {"consent file is a link", [](Json&) {},
       [](DataDir& d) {
         // The link leads to the same granted file, with its content and mode untouched, so only
         // the link itself can cause the refusal.
         std::filesystem::rename(d.consentFile(), d.path() + "/real.json");
         std::filesystem::create_symlink(d.path() + "/real.json", d.consentFile());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataDir data;
    c.prepare(data);
    Session session(zelIn(kAppBundle));
    // Built after the session has started, because the frame must name Zel's process id, which is
    // not known earlier.
    Json frame = handshake(data, session.parentPid());
    c.change(frame);
    session.send(support::writeJson(frame));
    EXPECT_FALSE(session.receive());
    EXPECT_EQ(session.status(), 0);
  }
  // Input that is not a JSON object must end the helper in the same orderly way as a bad field,
  // not with a crash status.
  for (const std::string& frame : {std::string("not json"), std::string(""), std::string("[1]")}) {
    Session session(zelIn(kAppBundle));
    session.send(frame);
    EXPECT_FALSE(session.receive()) << frame;
    EXPECT_EQ(session.status(), 0);
  }
}

// Each case changes only the size or the mode of a grant that is otherwise good. Reading by others
// is allowed and writing by the group is not; 16384 bytes is the largest size accepted.
TEST_F(HelperProgramTest, ConsentFileSizeAndModeRules) {
  const std::string grant = support::writeJson(
      Json{{"schemaVersion", 1}, {"enabled", true}, {"authorizationGeneration", kGeneration}});
  const auto padded = [&](size_t size) {
    std::string text = grant;
    // Puts the spaces before the closing brace, so the JSON stays valid and means the same. For a
    // grant of 70 bytes, padded(16384) inserts 16314 spaces. The size must not be below the
    // grant's own length, or the unsigned subtraction wraps round.
    text.insert(text.size() - 1, size - text.size(), ' ');
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    bool served;
  };
  const std::vector<Case> cases = {
      {"0644", grant, 0644, true},
      {"0664", grant, 0664, false},
      {"16384 bytes", padded(16384), 0600, true},
      {"16385 bytes", padded(16385), 0600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataDir data;
    // The chmod that follows sets the exact mode, because chmod, unlike the creation of a file, is
    // not subject to the umask.
    data.write(c.text, c.mode);
    ::chmod(data.consentFile().c_str(), c.mode);
    Session session(zelIn(kAppBundle));
    // The ready frame is what tells the two outcomes apart, since the status is 0 in both.
    EXPECT_EQ(session.start(data).has_value(), c.served);
    session.closeInput();
    EXPECT_EQ(session.status(), 0);
  }
}

TEST_F(HelperProgramTest, DesktopControlNeedsItsOwnConsent) {
  // Replaces the fixture's grant with one that lacks the desktopControl key; the generation still
  // matches, so the handshake succeeds.
  data_.grant(kGeneration, /*desktopControl=*/false);
  Session session(zelIn(kAppBundle));
  ASSERT_TRUE(session.start(data_));
  EXPECT_TRUE(session.ask(Json{{"operation", "desktopControlStatus"}}));
  EXPECT_TRUE(session.ask(Json{{"operation", "team.ask"}, {"text", "still served"}}));
  // Asking for control without that consent gets no answer and ends the session. The input is left
  // open, so the status below shows that the helper stopped by itself. This has to be the last
  // request of the test.
  EXPECT_FALSE(session.ask(Json{{"operation", "desktopControlRequest"}}));
  EXPECT_EQ(session.status(), 0);
}

TEST_F(HelperProgramTest, ServingEndsWhenConsentChangesOrTheParentDies) {
  {
    Session session(zelIn(kAppBundle));
    ASSERT_TRUE(session.start(data_));
    // Nothing is sent after this, so the helper has to notice the changed file while it waits for
    // input. The generation goes from 7 to 8, and the session was opened for 7.
    data_.grant(kGeneration + 1);
    EXPECT_FALSE(session.receive(std::chrono::seconds(5)));
    EXPECT_EQ(session.status(), 0);
  }
  // Puts generation 7 back, because handshake() sends that number and the second session would be
  // refused with 8 on file.
  data_.grant();
  Session session(zelIn(kAppBundle));
  ASSERT_TRUE(session.start(data_));
  const auto status = session.ask(Json{{"operation", "desktopControlStatus"}});
  ASSERT_TRUE(status);
  // The session only knows Zel's process id, so the helper's own is taken from its status answer.
  // It must be fetched before Zel is killed.
  const pid_t helper = (*status)["result"]["data"]["accessibility"]["processId"].get<int32_t>();
  // SIGKILL cannot be caught, so Zel has no chance to tell the helper. session.status() would now
  // give 137 (128 + 9) for Zel, which is why the helper is waited for directly below.
  ASSERT_EQ(::kill(session.parentPid(), SIGKILL), 0);
  EXPECT_FALSE(session.receive(std::chrono::seconds(5)));
  // The helper was orphaned to this process; it ended through its stop sequence.
  int wait = 0;
  ASSERT_EQ(::waitpid(helper, &wait, 0), helper);
  EXPECT_TRUE(WIFEXITED(wait) && WEXITSTATUS(wait) == 0);
}

TEST_F(HelperProgramTest, TheEngineStartsOnTheFirstRelayAndAnswersLineByLine) {
  Session session(zelIn(kAppBundle));
  ASSERT_TRUE(session.start(data_));
  const std::string marker = data_.path() + "/engine-started";
  ASSERT_TRUE(session.ask(Json{{"operation", "desktopControlStatus"}}));
  EXPECT_FALSE(support::pathExists(marker)) << "a handshake and local operations start nothing";

  // Goes through the engine's echo and must come back equal, nested object included.
  const Json request{
      {"operation", "team.ask"}, {"text", "hello"}, {"nested", {{"b", 1}, {"a", 2}}}};
  const auto echo = session.ask(request, "first");
  ASSERT_TRUE(echo);
  EXPECT_EQ(
      *echo,
      (Json{{"protocolVersion", 1}, {"requestId", "first"}, {"result", {{"echo", request}}}}));
  // Kept for comparison with the engine's later answer, whose "registered" value must have the
  // same text.
  const std::string engine = support::testing::readFile(marker);
  ASSERT_FALSE(engine.empty());

  const auto registered =
      session.ask(Json{{"operation", "team.ask"}, {"op", "register"}}, "second");
  ASSERT_TRUE(registered);
  EXPECT_EQ((*registered)["result"]["registered"].dump(), engine) << "the same engine answers";
  // Unchanged content after a second relay shows that no further engine has written the file.
  EXPECT_EQ(support::testing::readFile(marker), engine);

  // An account request that is not "open_app" is the engine's.
  const Json account{{"operation", "account"}, {"account", {{"action", "sign_in"}}}};
  const auto relayed = session.ask(account, "third");
  ASSERT_TRUE(relayed);
  EXPECT_EQ((*relayed)["result"]["echo"], account);
  session.closeInput();
  EXPECT_EQ(session.status(), 0);
}

TEST_F(HelperProgramTest, AnEngineThatMisbehavesEndsTheHelper) {
  // Each way of failing ends the helper, so every round needs its own session. The input is never
  // closed here: the helper must stop because of the engine, and still with status 0.
  for (const char* op : {"garbage", "exit", "big"}) {
    SCOPED_TRACE(op);
    DataDir data;
    Session session(zelIn(kAppBundle));
    ASSERT_TRUE(session.start(data));
    // "big": an answer past the 8 MiB frame limit.
    EXPECT_FALSE(session.ask(Json{{"operation", "team.ask"}, {"op", op}, {"size", 8388608}}));
    EXPECT_EQ(session.status(), 0);
  }
}

TEST_F(HelperProgramTest, SigtermStopsTheRegisteredEngineAndExitsZero) {
  Session session(zelIn(kAppBundle));
  ASSERT_TRUE(session.start(data_));
  const auto registered = session.ask(Json{{"operation", "team.ask"}, {"op", "register"}});
  ASSERT_TRUE(registered);
  // Read while the engine is alive, so that its end can be checked after the helper has gone.
  const int32_t engine = (*registered)["result"]["registered"].get<int32_t>();
  const auto status = session.ask(Json{{"operation", "desktopControlStatus"}});
  ASSERT_TRUE(status);
  const pid_t helper = (*status)["result"]["data"]["accessibility"]["processId"].get<int32_t>();
  ASSERT_EQ(::kill(helper, SIGTERM), 0);
  // The second signal may arrive while the helper is already stopping. It must not cut that short:
  // the engine still has to go and the status still has to be 0.
  ASSERT_EQ(::kill(helper, SIGTERM), 0);
  EXPECT_FALSE(session.receive());
  EXPECT_EQ(session.status(), 0);
  // The exit status says nothing about the engine, so its process is checked separately.
  EXPECT_TRUE(becomesGone(engine));
}

// The engine's environment for the combinations of bundle switches and the
// helper's own environment.
TEST_F(HelperProgramTest, EngineEnvironmentIsBuiltFromScratch) {
  using Expect = std::map<std::string, std::optional<std::string>>;  // nullopt: absent
  // "information" edits the helper's Info.plist and "environment" is added to the variables of the
  // session. "expected" names only what the case is about; the checks common to all cases stand in
  // the loop.
  struct Case {
    const char* name;
    std::function<void(Json&)> information;
    std::vector<std::string> environment;
    Expect expected;
    bool withoutMessagesBridge = false;
  };
  const auto none = [](Json&) {};
  // Relative to the helper's bundle, not to the app's.
  const std::string bridgeSuffix =
      "/Contents/Helpers/Zel Messages.app/Contents/MacOS/ZelIMessageBridge";
  const std::vector<Case> cases = {
      {"development bundle",
       none,
       {},
       {{"QX_ORCHESTRATOR_TELEGRAM", "1"},
        {"QX_ZEL_CHAT", "1"},
        {"QX_ZEL_IMESSAGE", "1"},
        {"QX_TEAM_ACCOUNTS", "1"},
        {"QX_ORCHESTRATOR_BROWSER_SESSIONS", "1"},
        {"QX_ORCHESTRATOR_DESKTOP_HANDOFF", "1"},
        {"QX_ORCHESTRATOR_SCHEDULER", "1"},
        {"QX_PASS_IT_ON", "0"},
        {"QX_TEAM_LIVE_STEER", std::nullopt},
        {"QX_TELEGRAM_API_BASE", std::nullopt},
        {"QX_ORCHESTRATOR_LOCAL_MODEL", std::nullopt}}},
      {"no Messages bridge program",
       none,
       {},
       {{"QX_ZEL_IMESSAGE", "0"}, {"QX_ZEL_IMESSAGE_BRIDGE", std::nullopt}},
       true},
      {"Telegram navigation version 2",
       [](Json& i) { i["QXTeamTelegramNavigationVersion"] = 2; },
       {},
       {{"QX_ORCHESTRATOR_TELEGRAM", "0"},
        {"QX_TEAM_TELEGRAM_RELAY", "0"},
        {"QX_ZEL_CHAT", "0"},
        {"QX_ZEL_IMESSAGE", "0"},
        {"QX_ZEL_BOX_CHAT", "0"},
        {"QX_ORCHESTRATOR_SCHEDULER", "0"},
        {"QX_ZEL_IMESSAGE_BRIDGE", std::nullopt}}},
      {"loopback API base passes in rehearsal",
       [](Json& i) { i["QXTelegramRehearsal"] = true; },
       {"QX_TELEGRAM_API_BASE=http://127.0.0.1:8081"},
       {{"QX_TELEGRAM_API_BASE", "http://127.0.0.1:8081"}}},
      {"host name instead of the address",
       [](Json& i) { i["QXTelegramRehearsal"] = true; },
       {"QX_TELEGRAM_API_BASE=http://localhost:8081"},
       {{"QX_TELEGRAM_API_BASE", std::nullopt}}},
      {"one-digit port",
       [](Json& i) { i["QXTelegramRehearsal"] = true; },
       {"QX_TELEGRAM_API_BASE=http://127.0.0.1:8"},
       {{"QX_TELEGRAM_API_BASE", std::nullopt}}},
      {"trailing path",
       [](Json& i) { i["QXTelegramRehearsal"] = true; },
       {"QX_TELEGRAM_API_BASE=http://127.0.0.1:8081/bot"},
       {{"QX_TELEGRAM_API_BASE", std::nullopt}}},
      {"HTTPS",
       [](Json& i) { i["QXTelegramRehearsal"] = true; },
       {"QX_TELEGRAM_API_BASE=https://127.0.0.1:8081"},
       {{"QX_TELEGRAM_API_BASE", std::nullopt}}},
      {"API base without rehearsal",
       none,
       {"QX_TELEGRAM_API_BASE=http://127.0.0.1:8081"},
       {{"QX_TELEGRAM_API_BASE", std::nullopt}}},
      {"accounts on the command line only",
       [](Json& i) { i["QXTeamAccountsCliOnly"] = true; },
       {},
       {{"QX_TEAM_ACCOUNTS", "1"},
        {"QX_TEAM_ACCOUNTS_CLI_ONLY", "1"},
        {"QX_ORCHESTRATOR_BROWSER_SESSIONS", "0"},
        {"QX_ORCHESTRATOR_NODE", std::nullopt}}},
      {"command line only without accounts",
       [](Json& i) {
         // The two switches are independent: the command line flag is still passed as "1" although
         // accounts are "0".
         i["QXTeamAccounts"] = false;
         i["QXTeamAccountsCliOnly"] = true;
       },
       {},
       {{"QX_TEAM_ACCOUNTS", "0"},
        {"QX_TEAM_ACCOUNTS_CLI_ONLY", "1"},
        {"QX_ORCHESTRATOR_ACCOUNTS", "0"}}},
      {"local route without routing",
       [](Json& i) {
         // The route alone has no effect. It counts only together with QXTeamRouting, which the
         // next case sets.
         i["QXTeamLocalRoute"] = Json{{"endpoint", "http://127.0.0.1:9"}};
       },
       {},
       {{"QX_ORCHESTRATOR_LOCAL_MODEL", std::nullopt},
        {"QX_ORCHESTRATOR_MODEL_URL", std::nullopt}}},
      {"local route with only an endpoint",
       [](Json& i) {
         // A route may lack its other entries. The endpoint is passed on, and the model id is
         // absent instead of empty.
         i["QXTeamRouting"] = true;
         i["QXTeamLocalRoute"] = Json{{"endpoint", "http://127.0.0.1:9"}};
       },
       {},
       {{"QX_TEAM_ROUTING", "1"},
        {"QX_ORCHESTRATOR_LOCAL_MODEL", "1"},
        {"QX_ORCHESTRATOR_MODEL_URL", "http://127.0.0.1:9"},
        {"QX_ORCHESTRATOR_MODEL_ID", std::nullopt}}},
      {"no desktop capability",
       [](Json& i) { i["QXTeamDesktopIdentityVersion"] = 2; },
       {},
       {{"QX_ORCHESTRATOR_DESKTOP_HANDOFF", "0"},
        {"QX_NATIVE_MUSE_SOCKET", std::nullopt},
        {"QX_NATIVE_MUSE_TOKEN", std::nullopt}}},
      {"advanced switches",
       [](Json& i) { i["QXTeamAdvanced"] = true; },
       {},
       {{"QX_TEAM_ADVANCED", "1"},
        {"QX_ORCHESTRATOR_ACCOUNTS", "1"},
        {"QX_ORCHESTRATOR_CLOUD", "1"},
        {"QX_ORCHESTRATOR_SANDBOX_PROBE", "1"}}},
      {"the helper's own switches",
       [](Json& i) { i["QXTeamClaudeEdits"] = true; },
       {"QX_TEAM_LIVE_STEER=1", "QX_PASS_IT_ON=1", "QX_TEAM_CLAUDE_EDITS=1"},
       {{"QX_TEAM_LIVE_STEER", "1"}, {"QX_PASS_IT_ON", "1"}, {"QX_TEAM_CLAUDE_EDITS", "1"}}},
      {"edits need the bundle switch too",
       none,
       {"QX_TEAM_CLAUDE_EDITS=1", "QX_TEAM_LIVE_STEER=yes"},
       {{"QX_TEAM_CLAUDE_EDITS", std::nullopt}, {"QX_TEAM_LIVE_STEER", std::nullopt}}},
  };
  // Set for the helper in every case; none of it may reach the engine.
  const std::vector<std::string> unlisted{"SHELL=/bin/sh", "LC_CTYPE=C.UTF-8", "PYTHONPATH=/evil",
                                          "QX_TEAM_QUALIFICATION=1", "LD_PRELOAD=/nonexistent.so"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case, because the edits rewrite and re-sign files and must not touch the
    // build's tree.
    BundleCopy bundle;
    // Runs for the cases without an edit too, so every helper here has a rewritten Info.plist and
    // a new signature.
    bundle.editHelperInformation(c.information);
    // The Messages bundle is removed after the helper has been signed, and the session below is
    // still expected to start.
    if (c.withoutMessagesBridge)
      std::filesystem::remove_all(bundle.helperBundle() + kMessagesInHelper);
    // Three groups make up the environment: variables that may be copied, the unlisted ones, and
    // those of the case itself.
    std::vector<std::string> environment{"HOME=/home/owner", "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    environment.insert(environment.end(), unlisted.begin(), unlisted.end());
    environment.insert(environment.end(), c.environment.begin(), c.environment.end());
    DataDir data;
    Session session(bundle.zel(), {"run-helper"}, environment);
    ASSERT_TRUE(session.start(data));
    const auto answer = session.ask(Json{{"operation", "team.ask"}, {"op", "env"}});
    ASSERT_TRUE(answer);
    const Json& env = (*answer)["result"]["env"];
    for (const auto& [name, value] : c.expected) {
      if (value) {
        // The default text makes a missing variable fail as "(absent)" in the message.
        EXPECT_EQ(env.value(name, "(absent)"), *value) << name;
      } else {
        // Tests for the name itself, so a variable that is present but empty fails too.
        EXPECT_FALSE(env.contains(name)) << name;
      }
    }
    // Always: the copied variables, the paths of this bundle, nothing else.
    EXPECT_EQ(env.value("HOME", ""), "/home/owner");
    EXPECT_EQ(env.value("LANG", ""), "C.UTF-8");
    EXPECT_FALSE(env.contains("SHELL"));
    EXPECT_FALSE(env.contains("LC_CTYPE"));
    EXPECT_FALSE(env.contains("LD_PRELOAD"));
    EXPECT_FALSE(env.contains("QX_TEAM_QUALIFICATION_SOCKET"));
    // The variable exists in both environments, so its absence cannot be asked for. The value must
    // be this bundle's engine directory and not the "/evil" given to the session.
    EXPECT_EQ(env.value("PYTHONPATH", ""), bundle.helperBundle() + "/Contents/Resources/engine");
    EXPECT_EQ(env.value("QX_TEAM_DATA", ""), data.path());
    EXPECT_EQ(env.value("QX_TEAM_GENERATION", ""), std::to_string(kGeneration));
    EXPECT_EQ(env.value("QX_TEAM_OWNED_REGISTRY", ""), data.registry());
    // This is the process id of Zel, the helper's parent, and not the helper's own.
    EXPECT_EQ(env.value("QX_TEAM_APP_PID", ""), std::to_string(session.parentPid()));
    EXPECT_EQ(env.value("QX_ORCHESTRATOR_ACCOUNTS_ROOT", ""), data.path() + "/accounts");
    EXPECT_EQ(env.value("QX_AX_IDENTITY", ""), kPrefix + ".desktop.crew-helper:native-muse");
    // Where iMessage is "0", the cases above expect the bridge variable to be absent, so the path
    // is compared only when it is on.
    if (env.value("QX_ZEL_IMESSAGE", "") == "1") {
      EXPECT_EQ(env.value("QX_ZEL_IMESSAGE_BRIDGE", ""), bundle.helperBundle() + bridgeSuffix);
    }
    for (const auto& [name, value] : env.items()) {
      // rfind with position 0 can match only at the start, which makes it a prefix test. A
      // variable passed to the engine under any other name has to be added here.
      const bool known = name.rfind("QX_", 0) == 0 || name.rfind("PYTHON", 0) == 0 ||
                         name == "HOME" || name == "PATH" || name == "LANG";
      EXPECT_TRUE(known) << "unexpected " << name;
    }
    session.closeInput();
    EXPECT_EQ(session.status(), 0);
  }
}

TEST_F(HelperProgramTest, BuildSignaturesVerifyWithStockTools) {
  support::ProcessOptions options;
  // No separate content is given to openssl, so it takes the signed text from the .sig file and
  // prints it. That is why the identifier can be looked for in the output. The build's own ca.pem
  // serves as the root.
  options.path = "/usr/bin/openssl";
  options.args = {"cms",
                  "-verify",
                  "-CAfile",
                  std::string(QX_SIGNING_DIR) + "/ca.pem",
                  "-inform",
                  "DER",
                  "-binary",
                  "-in",
                  zelIn(kAppBundle) + ".sig"};
  const auto result = support::runProcess(options);
  EXPECT_TRUE(result.exited && result.status == 0) << result.err;
  EXPECT_NE(result.out.find("\"identifier\":\"" + kPrefix + ".desktop\""), std::string::npos);

  // The same options object is used again with a new path and new arguments.
  options.path = QX_CODESIGN;
  options.args = {"verify", "--identifier", kPrefix + ".desktop.crew-helper", helperIn(kAppBundle)};
  auto check = support::runProcess(options);
  EXPECT_EQ(check.status, 0) << check.out;
  // The wrong identifier is the beginning of the right one, ".desktop" against
  // ".desktop.crew-helper", so a comparison by prefix would wrongly pass.
  options.args = {"verify", "--identifier", kPrefix + ".desktop", helperIn(kAppBundle)};
  check = support::runProcess(options);
  EXPECT_EQ(check.status, 1) << check.out;
  // A refusal must be reported in exactly one line.
  EXPECT_EQ(std::count(check.out.begin(), check.out.end(), '\n'), 1);
}

}  // namespace
}  // namespace qx::helper::testing
