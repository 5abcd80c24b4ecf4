/*
 * Supplies an authentication context for a machine without biometrics: it reports none, and each
 * evaluation is answered with false.
 */
#include "platform/linux/NoBiometrics.hpp"

namespace qx::platform {

namespace {

class NoBiometricsContext : public AuthContext {
 public:
  void setFallbackTitle(const std::string&) override {}
  void setReuseDuration(double) override {}
  bool canEvaluateBiometrics(Biometry& biometry) override {
    biometry = Biometry::kNone;
    return false;
  }
  // The reply is called before evaluate returns, so the caller must be ready for it by then.
  void evaluate(const std::string&, std::function<void(bool)> reply) override { reply(false); }
  void invalidate() override {}
};

}  // namespace

std::unique_ptr<AuthContext> NoBiometrics::newContext() {
  return std::make_unique<NoBiometricsContext>();
}

}  // namespace qx::platform
