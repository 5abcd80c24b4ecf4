#pragma once

// The bridge program's command line: option lookup over the process
// arguments, the process-wide values, and the choice of command.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel::bridge::program {

namespace flags {
inline constexpr std::string_view kStateDir = "--state-dir";
inline constexpr std::string_view kFixture = "--fixture";
inline constexpr std::string_view kStdio = "--stdio";
inline constexpr std::string_view kOnboard = "--onboard";
inline constexpr std::string_view kHandle = "--handle";
inline constexpr std::string_view kMode = "--mode";
inline constexpr std::string_view kPilotConfigure = "--pilot-configure";
inline constexpr std::string_view kPilotCheckAccess = "--pilot-check-access";
inline constexpr std::string_view kAllowlistFile = "--allowlist-file";
inline constexpr std::string_view kOwnSetup = "--own-setup";
inline constexpr std::string_view kOwnCheck = "--own-check";
inline constexpr std::string_view kOwnRevoke = "--own-revoke";
}  // namespace flags

namespace switches {
inline constexpr const char* kLiveRead = "QX_ZEL_IMESSAGE_LIVE_READ";
inline constexpr const char* kDeveloperSend = "QX_ZEL_IMESSAGE_DEVELOPER_SEND";
inline constexpr const char* kLocalPilot = "QX_ZEL_LOCAL_PILOT";
}  // namespace switches

inline constexpr std::string_view kUsage =
    "Use --onboard --handle +international-number [--mode self|contact], or --stdio after "
    "pairing. See README.md.";
inline constexpr std::string_view kCouldNotStart =
    "Bridge could not start. Check the private local configuration; no messages sent.";

// Relative to the home directory.
inline constexpr std::string_view kDefaultStateDirectory =
    "Library/Application Support/Zel-iMessage-private-pilot";

using Args = std::vector<std::string>;

// The element after the first occurrence of `flag`; nothing when the flag is
// absent or last.
std::optional<std::string> value(const Args& args, std::string_view flag);
// The element after every occurrence of `flag` that has one, in order.
std::vector<std::string> values(const Args& args, std::string_view flag);
bool present(const Args& args, std::string_view flag);

// An environment switch is on only when its value is exactly "1".
bool switchOn(const char* name);

enum class Command { kPilot, kSettings, kOnboard, kChannel };

// The first rule that holds: pilot, settings, onboarding, channel. Throws
// BridgeError with the usage sentence when no command flag is given.
Command chooseCommand(const Args& args);

// Set once at start, before any command runs; never changed afterwards.
struct ProcessValues {
  Args args;
  std::string directory;
  std::string configURL;
  std::optional<std::string> fixture;

  // `home` is used only when --state-dir is absent.
  static ProcessValues from(Args args, const std::string& home);
};

}  // namespace zel::bridge::program
