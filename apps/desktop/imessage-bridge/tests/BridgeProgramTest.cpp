// Runs the built ZelIMessageBridge and checks bytes and exit statuses.
#include <gtest/gtest.h>

#include "support/Process.hpp"
#include "support/testing/TempDir.hpp"

namespace {

using qx::support::ProcessOptions;
using qx::support::ProcessResult;

constexpr const char* kUsage =
    "Use --onboard --handle +international-number [--mode self|contact], or --stdio after "
    "pairing. See README.md.\n";
constexpr const char* kCouldNotStart =
    "Bridge could not start. Check the private local configuration; no messages sent.\n";

class BridgeProgram : public ::testing::Test {
 protected:
  ProcessResult run(std::vector<std::string> args, std::vector<std::string> environment = {}) {
    ProcessOptions options;
    options.path = std::string(QX_BIN_DIR) + "/ZelIMessageBridge";
    options.args = std::move(args);
    environment.push_back("HOME=" + home_);
    options.environment = environment;
    options.input = "";
    options.timeLimit = std::chrono::seconds(30);
    return qx::support::runProcess(options);
  }

  const qx::support::testing::TempDir temp_{"qx-bridge-home"};
  const std::string home_ = temp_.path();
};

TEST_F(BridgeProgram, WithoutACommandPrintsUsageAndFails) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--state-dir", "/tmp/x", "--fixture", "/tmp/chat.fixture.sqlite"}, {"--handle", "+15555550100"}}) {
    const ProcessResult result = run(args);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, kUsage);
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(BridgeProgram, NonBridgeFailureGivesTheGenericSentence) {
  // Live channel mode on an unpaired directory: there is no config.json to decode.
  const ProcessResult result =
      run({"--stdio", "--state-dir", home_ + "/state"}, {"QX_ZEL_IMESSAGE_LIVE_READ=1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, kCouldNotStart);
  EXPECT_EQ(result.out, "");
}

}  // namespace
