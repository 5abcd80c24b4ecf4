#pragma once

#include "imessage-bridge/ZelIMessageBridge/CommandLine.hpp"

namespace zel::bridge::program {

// Each command ends the process through the output conventions or throws;
// the return value is the exit status when it returns.
int runPilotCommand(const ProcessValues& process);
int runSettingsCommand(const ProcessValues& process);
int runOnboarding(const ProcessValues& process);
int runChannel(const ProcessValues& process);

}  // namespace zel::bridge::program
