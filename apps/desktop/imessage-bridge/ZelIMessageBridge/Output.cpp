#include "imessage-bridge/ZelIMessageBridge/Output.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "imessage-bridge/BridgeCore/Models.hpp"
#include "imessage-bridge/ZelIMessageBridge/CommandLine.hpp"
#include "support/Files.hpp"

namespace zel::bridge::program {

namespace {

// One write of the whole line, so a reader never sees half of it; a failed
// write changes nothing about the exit status that was decided.
void writeLine(int fd, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  try {
    qx::support::writeAll(fd, line);
  } catch (const std::exception&) {
  }
}

}  // namespace

void answer(const qx::support::Json& object) {
  writeLine(STDOUT_FILENO, qx::support::writeJson(object));
  std::_Exit(0);
}

void finishWithLine(std::string_view line) {
  writeLine(STDOUT_FILENO, line);
  std::_Exit(0);
}

void failWithLine(std::string_view line) {
  writeLine(STDERR_FILENO, line);
  std::_Exit(1);
}

int runReportingFailures(const std::function<int()>& command) {
  try {
    return command();
  } catch (const BridgeError& error) {
    failWithLine(error.description());
  } catch (...) {
    failWithLine(kCouldNotStart);
  }
}

}  // namespace zel::bridge::program
