/*
 * Finds option values by scanning the raw argument list, then derives from them the command to run
 * and the paths that run works on. There is no parsing step: an element counts as a flag wherever
 * it stands, even where it was meant as another flag's value.
 */
#include "imessage-bridge/ZelIMessageBridge/CommandLine.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "imessage-bridge/BridgeCore/StateStore.hpp"
#include "support/Files.hpp"

namespace zel::bridge::program {

std::optional<std::string> value(const Args& args, std::string_view flag) {
  const auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

std::vector<std::string> values(const Args& args, std::string_view flag) {
  std::vector<std::string> out;
  // Comparing i + 1 keeps args[i + 1] in range and holds for an empty list, where size() - 1 would
  // wrap around. {--handle, a, --handle} gives {a}.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) out.push_back(args[i + 1]);
  }
  return out;
}

bool present(const Args& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

bool switchOn(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Order settles mixed flags: --own-check with --stdio runs the settings command.
Command chooseCommand(const Args& args) {
  if (present(args, flags::kPilotConfigure) || present(args, flags::kPilotCheckAccess)) {
    return Command::kPilot;
  }
  if (present(args, flags::kOwnSetup) || present(args, flags::kOwnCheck) ||
      present(args, flags::kOwnRevoke)) {
    return Command::kSettings;
  }
  if (present(args, flags::kOnboard)) return Command::kOnboard;
  if (present(args, flags::kStdio)) return Command::kChannel;
  throw BridgeError(std::string(kUsage));
}

ProcessValues ProcessValues::from(Args args, const std::string& home) {
  ProcessValues values;
  // From here on the lookups must read values.args, because the parameter has been moved from.
  values.args = std::move(args);
  const auto stateDir = value(values.args, flags::kStateDir);
  values.directory =
      stateDir ? *stateDir : qx::support::joinPath(home, kDefaultStateDirectory);
  values.configURL = qx::support::joinPath(values.directory, state_files::kConfig);
  values.fixture = value(values.args, flags::kFixture);
  return values;
}

}  // namespace zel::bridge::program
