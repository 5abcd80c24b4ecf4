#pragma once

#include "platform/OwnerAuth.hpp"

namespace qx::platform {

// This machine has no biometric owner authentication: every context says so
// and every evaluation fails.
class NoBiometrics : public OwnerAuth {
 public:
  std::unique_ptr<AuthContext> newContext() override;
};

}  // namespace qx::platform
