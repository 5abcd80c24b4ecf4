#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imessage-bridge/BridgeCore/Models.hpp"
#include "imessage-bridge/ZelIMessageBridge/CommandLine.hpp"
#include "platform/OwnerAuth.hpp"
#include "platform/SecretStore.hpp"
#include "platform/Surfaces.hpp"

namespace zel::bridge::program {

// The platform services a command may use, chosen by main.
struct Services {
  qx::platform::SecretStore& secrets;
  qx::platform::Surfaces& surfaces;
  qx::platform::OwnerAuth& auth;
  std::string home;
};

namespace messages {
inline constexpr std::string_view kPilotRequired = "Explicit local pilot configuration required.";
inline constexpr std::string_view kPilotAccessReady =
    "Read-only Messages schema access ready. No message bodies read.";
inline constexpr std::string_view kPilotVerified = "Existing private contact pairing verified.";
inline constexpr std::string_view kPilotDiffers =
    "Existing pairing differs. Stop and inspect locally.";
inline constexpr std::string_view kPilotConfigured =
    "Private contact pairing configured from operator allowlist.";
inline constexpr std::string_view kSettingsFolder =
    "Settings setup needs its private state folder.";
inline constexpr std::string_view kSettingsHandle = "Settings setup needs one handle.";
inline constexpr std::string_view kStillStopping =
    "Zel in Messages is still stopping. Try again in a moment.";
inline constexpr std::string_view kOtherAddress =
    "Zel in Messages is already set up with another address. Turn it off in Settings first.";
inline constexpr std::string_view kOnboardFixture = "Onboarding cannot use a fixture.";
inline constexpr std::string_view kAlreadyPaired =
    "Already paired. Stop this bridge and choose a new state directory to change owner handles.";
inline constexpr std::string_view kConsentQuestion = "Enable the private Zel iMessage pilot?";
inline constexpr std::string_view kConsentEnable = "Enable and open Full Disk Access";
inline constexpr std::string_view kConsentCancel = "Cancel";
inline constexpr std::string_view kPaired =
    "Paired. Restart the helper after granting permission. Live sends remain disabled without the "
    "developer flag.";
inline constexpr std::string_view kConsentText =
    "\n\nZel reads only new, direct iMessage text for these exact handles; it does not enumerate "
    "chats or read attachments. Group chats and other people are ignored. In self mode your own "
    "iPhone/Apple ID \u2018note to self\u2019 messages can command Zel; in contact mode only "
    "incoming texts from the chosen contact can.\n\nFull Disk Access is a broad macOS "
    "permission: the OS can grant access beyond Messages. This bridge constrains its queries; it "
    "cannot narrow the OS permission. Add this local helper (or the responsible terminal if macOS "
    "attributes access to it) under System Settings \u2192 Privacy & Security \u2192 Full Disk "
    "Access, then restart it. Messages Automation and Notifications also need permission. A "
    "running, awake Mac and the Zel desktop developer session are required.\n\nReplies go "
    "through your Messages account to the same handle, and Apple retains that conversation. "
    "Local bridge state is encrypted with a device-only Keychain key; audit entries contain "
    "hashes and decisions, not message contents. Existing Zel task history uses its existing "
    "storage. Do not send passwords, codes, card or identity documents.\n\nEvery charge needs "
    "the exact GO code AND a fresh Touch ID review on this Mac. No payment adapter is included. "
    "STOP ZEL or a STOP file in the state directory disables this bridge and revokes pending "
    "approvals. Submitted actions cannot be unsent.";
}  // namespace messages

// Relative to the home directory.
inline constexpr std::string_view kMessagesDatabase = "Library/Messages/chat.db";
inline constexpr std::string_view kMessagesDirectory = "Library/Messages/";
inline constexpr std::string_view kRuntimeOwnerDirectory =
    "Library/Application Support/Zel-iMessage-private-pilot/runtime-owner";

// Each command ends the process through the output conventions or throws.
int runPilotCommand(const ProcessValues& process, Services& services);
int runSettingsCommand(const ProcessValues& process, Services& services);
int runOnboarding(const ProcessValues& process, Services& services);
int runChannel(const ProcessValues& process, Services& services);

// A small file the program trusts (config.json, the allowlist): a regular
// file, never through a link, at most 1 MiB. Throws std::system_error.
std::string readTrustedFile(const std::string& path);

// The pairing read from config.json; throws on any read or decode failure.
Configuration readConfiguration(const std::string& configURL);

// The pilot allowlist's handles, as written: the file is a JSON object whose
// "allowedHandles" is a list of strings. Throws the parser's error or
// DecodeError.
inline constexpr std::string_view kAllowedHandlesKey = "allowedHandles";
std::vector<std::string> allowlistHandles(std::string_view file);

// The handle of the --own-setup request line, {"handle": "..."}, as
// written; absent, too long, malformed or without a string handle: throws
// BridgeError with kSettingsHandle.
inline constexpr std::string_view kHandleKey = "handle";
std::string setupHandle(const std::optional<std::string>& line);

}  // namespace zel::bridge::program
