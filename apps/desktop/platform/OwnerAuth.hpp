#pragma once

// Stands for local owner authentication (Touch ID): a context per attempt,
// asked whether biometric owner authentication can run and then to run it.

#include <functional>
#include <memory>
#include <string>

namespace qx::platform {

enum class Biometry { kNone, kTouchID, kOther };

class AuthContext {
 public:
  virtual ~AuthContext() = default;
  // "" offers no password fallback.
  virtual void setFallbackTitle(const std::string& title) = 0;
  // 0: a previous unlock never counts, every evaluation needs a fresh touch.
  virtual void setReuseDuration(double seconds) = 0;
  // Whether biometric owner authentication can be evaluated, and with what.
  virtual bool canEvaluateBiometrics(Biometry& biometry) = 0;
  // Starts the evaluation; `reply(success)` comes on any thread.
  virtual void evaluate(const std::string& reason, std::function<void(bool success)> reply) = 0;
  virtual void invalidate() = 0;
};

class OwnerAuth {
 public:
  virtual ~OwnerAuth() = default;
  virtual std::unique_ptr<AuthContext> newContext() = 0;
};

}  // namespace qx::platform
