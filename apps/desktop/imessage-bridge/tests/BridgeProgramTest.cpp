// The command line of the built ZelIMessageBridge: command choice and the
// failure conventions.
#include "ProgramHarness.hpp"
#include "imessage-bridge/ZelIMessageBridge/CommandLine.hpp"

namespace zel::bridge::testing {
namespace {

using BridgeProgram = ProgramHarness;

TEST_F(BridgeProgram, WithoutACommandPrintsUsageAndFails) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--state-dir", "/tmp/x", "--fixture", "/tmp/chat.fixture.sqlite"}, {"--handle", "+15555550100"}}) {
    expectFailure(run(args), program::kUsage);
  }
}

TEST_F(BridgeProgram, NonBridgeFailureGivesTheGenericSentence) {
  // Live channel mode on an unpaired directory: there is no config.json to decode.
  expectFailure(run({"--stdio", "--state-dir", home_ + "/state"}, {"QX_ZEL_IMESSAGE_LIVE_READ=1"}),
                program::kCouldNotStart);
}

}  // namespace
}  // namespace zel::bridge::testing
