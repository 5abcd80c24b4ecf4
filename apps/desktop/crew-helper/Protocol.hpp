#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qx/BuildConfig.hpp"

// Values fixed for the whole program and the frame keys that the handshake
// and the request envelope share.
namespace qx::helper {

inline constexpr int64_t kProtocolVersion = 1;
// Largest frame accepted from the desktop app.
inline constexpr size_t kMaximumRequest = 131072;
// Largest frame written to the desktop app or read from the engine, and the
// largest socket reply.
inline constexpr size_t kMaximumResponse = 8388608;

inline constexpr std::string_view kHelperIdentifierSuffix = ".desktop.crew-helper";
inline constexpr std::string_view kDesktopIdentifierSuffix = ".desktop";

// The helper's code-signing identifier.
inline std::string helperIdentifier() {
  return std::string(build::kVendorIdentifierPrefix) + std::string(kHelperIdentifierSuffix);
}

namespace key {
inline constexpr const char* kProtocolVersion = "protocolVersion";
inline constexpr const char* kToken = "token";
inline constexpr const char* kGeneration = "generation";
inline constexpr const char* kRequestId = "requestId";
inline constexpr const char* kRequest = "request";
inline constexpr const char* kOperation = "operation";
inline constexpr const char* kResult = "result";
}  // namespace key

// The desktop app's code-signing identifier: the only parent allowed.
inline std::string desktopIdentifier() {
  return std::string(build::kVendorIdentifierPrefix) + std::string(kDesktopIdentifierSuffix);
}

}  // namespace qx::helper
