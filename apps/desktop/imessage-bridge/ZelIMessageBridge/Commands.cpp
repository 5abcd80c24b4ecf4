#include "imessage-bridge/ZelIMessageBridge/Commands.hpp"

#include <stdexcept>

namespace zel::bridge::program {

namespace {

// Until a command exists it must fail like any other start-up failure, never
// pretend to have paired or served anything.
[[noreturn]] void unavailable(const char* command) {
  throw std::runtime_error(std::string(command) + " is not available in this build");
}

}  // namespace

int runPilotCommand(const ProcessValues&) { unavailable("pilot"); }
int runSettingsCommand(const ProcessValues&) { unavailable("settings"); }
int runOnboarding(const ProcessValues&) { unavailable("onboarding"); }
int runChannel(const ProcessValues&) { unavailable("channel"); }

}  // namespace zel::bridge::program
