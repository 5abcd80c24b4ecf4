#pragma once

// Output and exit conventions of the bridge's one-shot commands.

#include <functional>
#include <string_view>

#include "support/Json.hpp"

namespace zel::bridge::program {

// Writes `object` with sorted keys and one line feed to standard output and
// exits with status 0.
[[noreturn]] void answer(const qx::support::Json& object);

// Writes `line` and one line feed to standard output and exits with status 0.
[[noreturn]] void finishWithLine(std::string_view line);

// Writes `line` and one line feed to standard error and exits with status 1.
[[noreturn]] void failWithLine(std::string_view line);

// Runs `command`; a BridgeError ends the process with its description, any
// other exception with the generic start-up sentence. Returns the command's
// status when it returns normally.
int runReportingFailures(const std::function<int()>& command);

}  // namespace zel::bridge::program
