/*
 * Pipes a send script into a child process and turns the way it ended into a normal return or a
 * BridgeError that leaves delivery unknown.
 */
#include "imessage-bridge/ZelIMessageBridge/MessagesSender.hpp"

#include "imessage-bridge/BridgeCore/Models.hpp"
#include "imessage-bridge/BridgeCore/Outbound.hpp"
#include "support/Process.hpp"

namespace zel::bridge::program {

void runMessagesScript(const std::string& script, const std::string& program,
                       std::chrono::milliseconds limit) {
  qx::support::ProcessOptions options;
  options.path = program;
  // "-" makes osascript read the script from standard input, which keeps the handle and text out
  // of the process arguments.
  options.args = {"-"};
  options.input = script;
  options.out = qx::support::ProcessOptions::Output::kDiscard;
  options.err = qx::support::ProcessOptions::Output::kDiscard;
  options.timeLimit = limit;
  const qx::support::ProcessResult result = qx::support::runProcess(options);
  // Tested first, so a child stopped at the limit is reported as timed out and not as a plain
  // failure.
  if (result.timedOut) throw BridgeError(std::string(messages::kSendTimedOut));
  if (!result.exited || result.status != 0) throw BridgeError(std::string(messages::kSendFailed));
}

void sendMessage(const std::string& handle, const std::string& body) {
  withMessagesScript(handle, body, [](const std::string& script) { runMessagesScript(script); });
}

}  // namespace zel::bridge::program
