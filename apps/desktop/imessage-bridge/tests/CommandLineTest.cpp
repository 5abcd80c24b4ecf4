/*
 * Follows the argument list to what the program does with it: looking up flags, choosing the
 * command, and deriving the state directory, config path and fixture. The functions work on plain
 * argument vectors, so no process is started. The first element is the program name in each list.
 */
#include "imessage-bridge/ZelIMessageBridge/CommandLine.hpp"

#include <gtest/gtest.h>

#include "imessage-bridge/BridgeCore/Models.hpp"

namespace zel::bridge::program {
namespace {

TEST(OptionLookup, ValueValuesAndPresence) {
  const Args args{"/bin/bridge", "--handle", "a", "--mode", "contact", "--handle", "b", "--handle"};
  EXPECT_EQ(value(args, "--handle"), "a");
  EXPECT_EQ(value(args, "--mode"), "contact");
  EXPECT_EQ(value(args, "--state-dir"), std::nullopt);
  // The last --handle has nothing after it, so it adds no value, although present would still find
  // it.
  EXPECT_EQ(values(args, "--handle"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(present(args, "--handle"));
  EXPECT_FALSE(present(args, "--stdio"));
  EXPECT_EQ(value(Args{"/bin/bridge", "--mode"}, "--mode"), std::nullopt);  // flag is last
  // A flag's argument can itself look like a flag.
  EXPECT_EQ(value(Args{"x", "--state-dir", "--stdio"}, "--state-dir"), "--stdio");
}

// Priority comes from the rules and not from the position of the flags: --onboard wins even after
// --stdio, yet loses to --own-revoke.
TEST(ChooseCommand, FirstRuleThatHoldsWins) {
  struct Case {
    Args args;
    Command command;
  };
  const Case cases[] = {
      {{"b", "--stdio", "--onboard"}, Command::kOnboard},
      {{"b", "--own-setup", "--pilot-check-access"}, Command::kPilot},
      {{"b", "--pilot-configure"}, Command::kPilot},
      {{"b", "--own-revoke", "--onboard", "--stdio"}, Command::kSettings},
      {{"b", "--own-check"}, Command::kSettings},
      {{"b", "--fixture", "f", "--stdio"}, Command::kChannel},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseCommand(c.args), c.command) << c.args[1];
  // --state-dir and --fixture only modify a command, so alone they lead to the usage error.
  for (const Args& args : {Args{"b"}, Args{"b", "--state-dir", "/x", "--fixture", "f"}}) {
    try {
      chooseCommand(args);
      ADD_FAILURE() << "no command chosen";
    } catch (const BridgeError& e) {
      EXPECT_EQ(e.description(), kUsage);
    }
  }
}

TEST(ProcessValues, DirectoryConfigAndFixture) {
  const auto defaults = ProcessValues::from({"b", "--stdio"}, "/home/owner");
  EXPECT_EQ(defaults.directory, "/home/owner/Library/Application Support/Zel-iMessage-private-pilot");
  EXPECT_EQ(defaults.configURL, defaults.directory + "/config.json");
  EXPECT_FALSE(defaults.fixture);
  // The directory keeps its trailing slash as given, but the config path does not double it.
  const auto given = ProcessValues::from({"b", "--state-dir", "/s/", "--fixture", "/f.db"}, "/h");
  EXPECT_EQ(given.directory, "/s/");
  EXPECT_EQ(given.configURL, "/s/config.json");
  EXPECT_EQ(given.fixture, "/f.db");
}

}  // namespace
}  // namespace zel::bridge::program
