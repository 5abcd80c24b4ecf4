#include "imessage-bridge/ZelIMessageBridge/CommandLine.hpp"
#include "imessage-bridge/ZelIMessageBridge/Commands.hpp"
#include "imessage-bridge/ZelIMessageBridge/Output.hpp"
#include "platform/Home.hpp"

using namespace zel::bridge::program;

int main(int argc, char** argv) {
  return runReportingFailures([&] {
    Args args(argv, argv + argc);
    // The home directory matters only for the default state directory.
    const std::string home = present(args, flags::kStateDir) ? std::string("/")
                                                             : qx::platform::homeDirectory();
    const ProcessValues process = ProcessValues::from(std::move(args), home);
    switch (chooseCommand(process.args)) {
      case Command::kPilot: return runPilotCommand(process);
      case Command::kSettings: return runSettingsCommand(process);
      case Command::kOnboard: return runOnboarding(process);
      case Command::kChannel: return runChannel(process);
    }
    return 1;
  });
}
