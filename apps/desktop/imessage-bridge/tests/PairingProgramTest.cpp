// The pairing commands through the built program.
#include "ProgramHarness.hpp"
#include "imessage-bridge/BridgeCore/Models.hpp"
#include "imessage-bridge/BridgeCore/StateStore.hpp"
#include "imessage-bridge/ZelIMessageBridge/Commands.hpp"
#include "support/Json.hpp"

namespace zel::bridge::testing {
namespace {

namespace m = program::messages;
using Pairing = ProgramHarness;

const std::string kRequest = R"({"handle":"+15555550100"})";

// The four cases are no folder at all, a relative folder, a fixture next to a good folder, and the
// option without its value. All must give the same refusal.
TEST_F(Pairing, SettingsCommandsNeedAnAbsoluteStateFolderAndNoFixture) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--own-check"},
           {"--own-check", "--state-dir", "relative/dir"},
           {"--own-revoke", "--state-dir", path("s"), "--fixture", "/tmp/chat.fixture.sqlite"},
           {"--own-setup", "--state-dir"}}) {
    expectFailure(run(args), m::kSettingsFolder);
  }
}

TEST_F(Pairing, OwnCheckWithoutAnOwnPairingIsNotSetUp) {
  const std::string notSetUp = R"({"access":"not_set_up","ok":false})";
  expectLine(run({"--own-check", "--state-dir", path("s")}), notSetUp);
  // A well-formed configuration, but its mode is not "own", so it does not count as an own
  // pairing.
  write("s/config.json", canonical(Configuration::create("self", {"+15555550100"}, 1)));
  expectLine(run({"--own-check", "--state-dir", path("s")}), notSetUp);
  std::filesystem::remove(path("s/config.json"));
  std::filesystem::create_directories(path("s/config.json"));  // unreadable as a file
  expectLine(run({"--own-check", "--state-dir", path("s")}), notSetUp);
}

// Walks one state folder through its whole life. Each step relies on the files left by the one
// before, so the order cannot be changed.
TEST_F(Pairing, OwnSetupCheckRevokeAndSetupAgain) {
  const auto dir = path("state");
  expectLine(run({"--own-setup", "--state-dir", dir}, {}, kRequest + "\n"),
             R"({"existing":false,"ok":true})");
  struct stat info {};
  ASSERT_EQ(::stat(path("state/config.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const Configuration paired = decodeText<Configuration>(read("state/config.json"));
  EXPECT_EQ(paired.mode, "own");
  // The file must be byte for byte the canonical form of what it decodes to.
  EXPECT_EQ(read("state/config.json"), canonical(paired));
  EXPECT_TRUE(exists("state/ledger.aesgcm"));

  // The same address again reports the existing pairing. This request has no newline, so the end
  // of input also ends the line.
  expectLine(run({"--own-setup", "--state-dir", dir}, {}, kRequest), R"({"existing":true,"ok":true})");
  expectFailure(run({"--own-setup", "--state-dir", dir}, {}, R"({"handle":"+15555550101"})"),
                m::kOtherAddress);
  // The refused address must not have replaced the pairing.
  EXPECT_EQ(decodeText<Configuration>(read("state/config.json")).generation, paired.generation);

  // No Messages database exists yet, which is reported as missing access while the pairing itself
  // is fine.
  expectLine(run({"--own-check", "--state-dir", dir}), R"({"access":"needs_full_disk_access","ok":true})");
  installMessagesDatabase();
  expectLine(run({"--own-check", "--state-dir", dir}), R"({"access":"ready","ok":true})");

  // With both options given, revoking wins over setting up.
  expectLine(run({"--own-revoke", "--own-setup", "--state-dir", dir}), R"({"ok":true,"stopped":true})");
  EXPECT_FALSE(exists("state/config.json"));
  EXPECT_FALSE(exists("state/ledger.aesgcm"));
  // The marker outlives the revoke, and the next successful setup below takes it away.
  EXPECT_TRUE(exists("state/STOP"));

  expectLine(run({"--own-setup", "--state-dir", dir}, {}, kRequest), R"({"existing":false,"ok":true})");
  EXPECT_FALSE(exists("state/STOP"));
  // Pairing the same address again starts a new generation instead of reviving the revoked one.
  EXPECT_NE(decodeText<Configuration>(read("state/config.json")).generation, paired.generation);
}

TEST_F(Pairing, OwnSetupWhileTheOldBridgeStillHoldsTheDirectory) {
  write("state/STOP", "");
  std::filesystem::permissions(path("state"), std::filesystem::perms::owner_all);
  // Stays alive until the end of the test, which keeps the folder in use while the command runs.
  // The key can be random because no ledger was written before.
  zel::bridge::StateStore holder(path("state"), qx::support::randomBytes(32));
  expectFailure(run({"--own-setup", "--state-dir", path("state")}, {}, kRequest), m::kStillStopping);
}

TEST_F(Pairing, OwnSetupReadsOneBoundedRequestLine) {
  const std::string head = R"({"handle":"+15555550100","pad":")";
  // Pads the request to an exact size; the 2 stands for the closing quote and brace. The head is
  // 32 bytes, so line(1024) holds 990 x's: 32 + 990 + 2 = 1024.
  const auto line = [&](size_t bytes) { return head + std::string(bytes - head.size() - 2, 'x') + "\"}"; };
  ASSERT_EQ(line(1024).size(), 1024u);
  // The limit of 1024 bytes covers the request alone, so the two bytes of the line ending do not
  // push it over.
  expectLine(run({"--own-setup", "--state-dir", path("a")}, {}, line(1024) + "\r\n"),
             R"({"existing":false,"ok":true})");
  // One byte too many with either line ending, no input, an empty line, text that is not JSON, and
  // a handle that is not a string. None may leave a pairing, so they can share one folder.
  for (const std::string& input : {line(1025) + "\n", line(1025) + "\r\n", std::string(), std::string("\n"),
                                   std::string("handle=+15555550100\n"), std::string(R"({"handle":5})")}) {
    expectFailure(run({"--own-setup", "--state-dir", path("b")}, {}, input), m::kSettingsHandle);
  }
  // The request is well formed here and only the address is bad, hence the different message.
  expectFailure(run({"--own-setup", "--state-dir", path("b")}, {}, R"({"handle":"Owner <x@y.z>"})"),
                messages::kHandleForm);
  EXPECT_FALSE(exists("b/config.json"));
}

TEST_F(Pairing, PilotCommands) {
  const std::vector<std::string> pilot = {"QX_ZEL_LOCAL_PILOT=1"};
  // The blanks and capitals in the second address must be gone in the saved configuration.
  write("allow.json", R"({"allowedHandles":["+15555550100"," Friend@Example.com "]})");
  const auto allow = path("allow.json");
  const auto dir = path("state");
  // Three separate reasons for one refusal: the pilot variable is not set, the allowlist path is
  // relative, or a fixture is named.
  expectFailure(run({"--pilot-configure", "--allowlist-file", allow, "--state-dir", dir}), m::kPilotRequired);
  expectFailure(run({"--pilot-configure", "--allowlist-file", "allow.json", "--state-dir", dir}, pilot),
                m::kPilotRequired);
  expectFailure(run({"--pilot-configure", "--allowlist-file", allow, "--fixture", "f", "--state-dir", dir}, pilot),
                m::kPilotRequired);

  expectLine(run({"--pilot-configure", "--allowlist-file", allow, "--state-dir", dir}, pilot), m::kPilotConfigured);
  const Configuration c = decodeText<Configuration>(read("state/config.json"));
  EXPECT_EQ(c.mode, "contact");
  EXPECT_EQ(c.handles, (std::vector<std::string>{"+15555550100", "friend@example.com"}));
  // A second run with the same list only confirms the existing pairing.
  expectLine(run({"--pilot-configure", "--allowlist-file", allow, "--state-dir", dir}, pilot), m::kPilotVerified);
  // A subset of the paired addresses counts as a different list.
  write("other.json", R"({"allowedHandles":["+15555550100"]})");
  expectFailure(run({"--pilot-configure", "--allowlist-file", path("other.json"), "--state-dir", dir}, pilot),
                m::kPilotDiffers);

  // The access check wins over configure, and opens the Messages database only.
  const auto check = run({"--pilot-configure", "--pilot-check-access", "--allowlist-file", allow}, pilot);
  EXPECT_EQ(check.status, 1);
  // SQLite's code 14 means that the database file could not be opened; it has not been installed
  // yet. Only the start of the message is compared.
  EXPECT_EQ(check.err.rfind("Messages cannot be read (SQLite 14/", 0), 0u) << check.err;
  installMessagesDatabase();
  // Works without a state folder, and wins over own-setup as well.
  expectLine(run({"--pilot-check-access", "--own-setup", "--allowlist-file", allow}, pilot), m::kPilotAccessReady);

  // A single string where a list is required.
  write("broken.json", R"({"allowedHandles":"+15555550100"})");
  expectFailure(run({"--pilot-configure", "--allowlist-file", path("broken.json"), "--state-dir", path("x")}, pilot),
                program::kCouldNotStart);
}

TEST_F(Pairing, OnboardingRefusalsAndCancel) {
  const auto dir = path("Library/Application Support/Zel-iMessage-private-pilot");
  expectFailure(run({"--onboard", "--handle", "+15555550100", "--fixture", "x"}), m::kOnboardFixture);
  // No handle, a handle option without a value, and a handle given twice all end in the same
  // message.
  expectFailure(run({"--onboard"}), messages::kChooseMode);
  expectFailure(run({"--onboard", "--handle"}), messages::kChooseMode);
  expectFailure(run({"--onboard", "--handle", "+15555550100", "--mode", "own", "--handle", "+15555550101"}),
                messages::kChooseMode);

  // No terminal to answer the consent alert: nothing is paired, nothing is left behind.
  const auto cancelled = run({"--onboard", "--handle", "+15555550100", "--stdio"});
  EXPECT_EQ(cancelled.status, 0);
  EXPECT_EQ(cancelled.out, "");
  EXPECT_EQ(cancelled.err, "");
  EXPECT_FALSE(exists("Library"));
  EXPECT_FALSE(exists(".local"));

  // Even an empty object counts as paired, so onboarding does not overwrite a file that is already
  // there.
  write("Library/Application Support/Zel-iMessage-private-pilot/config.json", "{}");
  expectFailure(run({"--onboard", "--handle", "+15555550100"}), m::kAlreadyPaired);
  (void)dir;
}

}  // namespace
}  // namespace zel::bridge::testing
