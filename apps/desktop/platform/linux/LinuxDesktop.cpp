#include "platform/linux/LinuxDesktop.hpp"

namespace qx::platform {

bool LinuxDesktop::isTrusted(bool /*prompt*/) { return false; }

}  // namespace qx::platform
