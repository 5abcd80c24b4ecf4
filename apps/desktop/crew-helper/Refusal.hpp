#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace qx::helper {

// Why the helper refused something. Refusals never leave the process: the
// desktop app only sees the helper's pipes close.
namespace reason {
inline constexpr std::string_view kFrameTooLarge = "frame_too_large";
inline constexpr std::string_view kIncompleteFrame = "incomplete_frame";
inline constexpr std::string_view kPipeReadFailed = "pipe_read_failed";
inline constexpr std::string_view kInvalidFrame = "invalid_frame";
inline constexpr std::string_view kResponseTooLarge = "response_too_large";
// Ours, for what the channel leaves without a name: a frame that could not
// be written, an envelope or request that fails its checks, consent that no
// longer grants, an operation whose handler is not wired in, any other
// failure while handling a request, a bad handshake, a parent that cannot be
// identified, an engine that cannot be started or that went away.
inline constexpr std::string_view kPipeWriteFailed = "pipe_write_failed";
inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kConsentWithdrawn = "consent_withdrawn";
inline constexpr std::string_view kUnavailable = "operation_unavailable";
inline constexpr std::string_view kRequestFailed = "request_failed";
inline constexpr std::string_view kInvalidHandshake = "invalid_handshake";
inline constexpr std::string_view kNoParent = "parent_unavailable";
inline constexpr std::string_view kEngineUnavailable = "engine_unavailable";
inline constexpr std::string_view kEngineGone = "engine_gone";
}  // namespace reason

// The helper's internal error: one short snake_case reason.
class Refusal : public std::exception {
 public:
  explicit Refusal(std::string_view reason) : reason_(reason) {}
  const std::string& reason() const { return reason_; }
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string reason_;
};

}  // namespace qx::helper
