#include <csignal>

#include "imessage-bridge/ZelIMessageBridge/CommandLine.hpp"
#include "imessage-bridge/ZelIMessageBridge/Commands.hpp"
#include "imessage-bridge/ZelIMessageBridge/Output.hpp"
#include "platform/Home.hpp"
#include "platform/linux/DesktopServices.hpp"
#include "platform/linux/FileSecretStore.hpp"

using namespace zel::bridge::program;

int main(int argc, char** argv) {
  // A reader that went away shows as a failed write, not as a killed process.
  std::signal(SIGPIPE, SIG_IGN);
  return runReportingFailures([&] {
    const std::string home = qx::platform::homeDirectory();
    const ProcessValues process = ProcessValues::from(Args(argv, argv + argc), home);
    const Command command = chooseCommand(process.args);

    // The desktop session's keyring, notification server and fingerprint
    // reader when they are there; the file store, the terminal and no
    // biometrics otherwise.
    const qx::platform::DesktopServices desktop =
        qx::platform::desktopServices(qx::platform::FileSecretStore::defaultRoot());
    Services services{*desktop.secrets, *desktop.surfaces, *desktop.auth, home};
    switch (command) {
      case Command::kPilot: return runPilotCommand(process, services);
      case Command::kSettings: return runSettingsCommand(process, services);
      case Command::kOnboard: return runOnboarding(process, services);
      case Command::kChannel: return runChannel(process, services);
    }
    return 1;
  });
}
