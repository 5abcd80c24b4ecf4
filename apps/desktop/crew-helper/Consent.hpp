#pragma once

#include <cstdint>
#include <string>

namespace qx::helper {

inline constexpr const char* kConsentFileName = "team-consent.json";
inline constexpr size_t kMaximumConsent = 16384;

// Whether the desktop app's consent file in `dataDir` grants work for
// `generation` now (and desktop control too when `desktop`). Re-reads the
// file on every call; never fails loudly: a missing, unsafe (a link, another
// owner, writable by group or others, not a regular file, over 16384 bytes),
// unreadable or non-granting file is the answer false. Safe to call from
// several threads at once.
bool consent(const std::string& dataDir, uint64_t generation, bool desktop = false);

}  // namespace qx::helper
