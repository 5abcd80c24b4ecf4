#pragma once

#include <string>

namespace qx::platform {

// The user's home directory: $HOME when set and absolute, otherwise the
// password database entry of the real user id. Throws std::runtime_error
// when neither gives one.
std::string homeDirectory();

}  // namespace qx::platform
