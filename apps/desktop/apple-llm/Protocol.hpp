#pragma once

#include <string_view>

// The runner's wire vocabulary: request commands and fields, answer keys,
// and the fixed sentences and codes of its answers.
namespace qx::llm::protocol {

// Request fields.
inline constexpr std::string_view kCmd = "cmd";
inline constexpr std::string_view kMessages = "messages";
inline constexpr std::string_view kRole = "role";
inline constexpr std::string_view kContent = "content";
inline constexpr std::string_view kMaxTokens = "maxTokens";
inline constexpr std::string_view kTemperature = "temperature";

// Commands.
inline constexpr std::string_view kAvailabilityCommand = "availability";
inline constexpr std::string_view kChatCommand = "chat";
inline constexpr std::string_view kStopCommand = "stop";
inline constexpr std::string_view kPrewarmCommand = "prewarm";

// Answer keys.
inline constexpr std::string_view kAvailability = "availability";
inline constexpr std::string_view kReason = "reason";
inline constexpr std::string_view kMs = "ms";
inline constexpr std::string_view kPrewarmed = "prewarmed";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kCode = "code";

// "unavailable" is both the availability value and the chat refusal code.
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kDeviceNotEligible = "deviceNotEligible";

// Error codes and their sentences.
inline constexpr std::string_view kBadRequest = "bad_request";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kUnreadableRequest = "Could not read the request.";
inline constexpr std::string_view kUnknownRequest = "Unknown request.";
inline constexpr std::string_view kReplyInProgress = "A reply is already being written.";
inline constexpr std::string_view kModelMissing = "Apple's built-in model is not on this Mac.";

}  // namespace qx::llm::protocol
