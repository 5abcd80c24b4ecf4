#pragma once

// Sends one text through the Messages application by running the send
// script with osascript under a hard time limit.

#include <chrono>
#include <string>
#include <string_view>

namespace zel::bridge::program {

namespace messages {
inline constexpr std::string_view kSendTimedOut = "Messages send timed out; delivery unknown.";
inline constexpr std::string_view kSendFailed = "Messages send failed; delivery unknown.";
}  // namespace messages

inline constexpr const char* kOsascript = "/usr/bin/osascript";
inline constexpr std::chrono::seconds kSendTimeLimit{10};

// Runs `program -` with the script on standard input and its output sent to
// the null device. Throws BridgeError when it does not exit within `limit`
// (it is terminated) or exits with a non-zero status, and std::system_error
// when it cannot be launched.
void runMessagesScript(const std::string& script, const std::string& program = kOsascript,
                       std::chrono::milliseconds limit = kSendTimeLimit);

// The engine's sender: the script for (handle, body) run by runMessagesScript.
void sendMessage(const std::string& handle, const std::string& body);

}  // namespace zel::bridge::program
