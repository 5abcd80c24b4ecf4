#pragma once

#include <cstdint>
#include <string_view>

#include "crew-helper/Session.hpp"

namespace qx::helper {

inline constexpr size_t kTokenLength = 64;
inline constexpr size_t kInstanceIdLength = 32;

// Checks the start-up handshake frame key by key, in order ("protocolVersion",
// "token", "generation", "dataDir", "ownedRegistry", "instanceId",
// "parentPid"), and returns what it fixes for the run. `parentPid` is this
// process's parent now. Throws Refusal (or the parser's error) at the first
// failure; other keys are ignored. The parent's start time is not filled in.
Session readHandshake(std::string_view frame, int32_t parentPid);

}  // namespace qx::helper
