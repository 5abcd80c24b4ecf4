#pragma once

#include "platform/Desktop.hpp"

namespace qx::platform {

// Linux has no counterpart of the accessibility trust that desktop control
// needs, so this backend reports "not trusted" and never prompts. Stateless;
// safe from any thread.
class LinuxDesktop final : public Desktop {
 public:
  bool isTrusted(bool prompt) override;
};

}  // namespace qx::platform
