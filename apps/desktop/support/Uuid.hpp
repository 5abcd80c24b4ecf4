#pragma once

#include <string>

namespace qx::support {

// A random (version 4) UUID as 36 upper-case characters in 8-4-4-4-12
// groups, from the secure random source (throws RandomnessError).
std::string upperUuid();

// True when `text` has the 8-4-4-4-12 upper-case hexadecimal form.
bool isUpperUuid(const std::string& text);

}  // namespace qx::support
