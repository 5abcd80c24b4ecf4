// The osascript runner against stand-in programs.
#include "imessage-bridge/ZelIMessageBridge/MessagesSender.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "BridgeErrorOf.hpp"

#include <chrono>
#include <fstream>

#include "imessage-bridge/BridgeCore/Models.hpp"
#include "support/testing/TempDir.hpp"

namespace zel::bridge::program {
namespace {

using zel::bridge::testing::bridgeError;

using namespace std::chrono_literals;
using qx::support::testing::readFile;
using qx::support::testing::TempDir;

// Each test runs a small shell script in place of osascript and reads back the files that the
// script leaves in the temporary directory.
class MessagesSender : public ::testing::Test {
 protected:
  // A stand-in for osascript: a shell script with `body` as its commands.
  std::string standIn(const std::string& body) {
    const std::string path = dir_ + "/osascript";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return path;
  }

  std::string read(const std::string& name) { return readFile(temp_.file(name)); }

  const TempDir temp_{"qx-osascript"};
  const std::string dir_ = temp_.path();
};

TEST_F(MessagesSender, ScriptGoesToStandardInputWithDashArgument) {
  // Records the argument count and first argument, then all of standard input. The noise on both
  // output streams must not turn a zero exit into a failure.
  const std::string program =
      standIn("echo \"$#:$1\" > " + dir_ + "/args; cat > " + dir_ + "/script; echo noise; echo more >&2");
  runMessagesScript("on run\n  x \u00ab\u00bb\nend run", program, 5s);
  EXPECT_EQ(read("args"), "1:-\n");
  EXPECT_EQ(read("script"), "on run\n  x \u00ab\u00bb\nend run");
}

TEST_F(MessagesSender, NonZeroExitAndLaunchFailure) {
  EXPECT_EQ(bridgeError([&] { runMessagesScript("s", standIn("cat >/dev/null; exit 1"), 5s); }),
            messages::kSendFailed);
  // Death by signal has no exit code, yet it is reported like a non-zero exit.
  EXPECT_EQ(bridgeError([&] { runMessagesScript("s", standIn("kill -KILL $$"), 5s); }),
            messages::kSendFailed);
  // A program that cannot be started gives std::system_error instead of a bridge error.
  EXPECT_THROW(runMessagesScript("s", dir_ + "/missing", 5s), std::system_error);
}

TEST_F(MessagesSender, HangingProgramIsTerminatedAtTheDefaultLimit) {
  // exec keeps the shell's process id, so the recorded number belongs to the sleep itself.
  const std::string program = standIn("echo $$ > " + dir_ + "/pid; exec sleep 60");
  const auto started = std::chrono::steady_clock::now();
  // No limit is passed, so the default applies and this test takes at least ten seconds.
  EXPECT_EQ(bridgeError([&] { runMessagesScript("s", program); }), messages::kSendTimedOut);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 10s);
  EXPECT_LT(waited, 20s);
  const int pid = std::stoi(read("pid"));
  EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
}

}  // namespace
}  // namespace zel::bridge::program
