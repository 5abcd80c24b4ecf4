#pragma once

#include <mutex>
#include <vector>

#include "platform/KeyVault.hpp"
#include "platform/OwnerAuth.hpp"

namespace qx::platform::testing {

// Owner authentication driven by the test: which biometry the machine has,
// whether the owner passes, and a record of how each context was set up.
// Its contexts tell a key vault their outcome (AuthOutcome), with the
// enrolment set by setBiometrySet as the one they passed against.
class FakeOwnerAuth : public OwnerAuth {
 public:
  struct Attempt {
    std::string fallbackTitle = "<unset>";
    double reuseDuration = -1;
    std::string reason;  // empty when not evaluated
    bool invalidated = false;
    bool passed = false;  // the last evaluation succeeded
  };

  void setBiometry(Biometry biometry) { biometry_ = biometry; }
  void setOwnerPasses(bool passes) { passes_ = passes; }
  // The enrolled fingers as the contexts report them (empty by default).
  void setBiometrySet(std::vector<uint8_t> set);
  std::vector<Attempt> attempts() const;

  std::unique_ptr<AuthContext> newContext() override;

 private:
  friend class FakeAuthContext;
  mutable std::mutex mutex_;
  Biometry biometry_ = Biometry::kTouchID;
  bool passes_ = true;
  std::vector<uint8_t> biometrySet_;
  std::vector<Attempt> attempts_;
};

}  // namespace qx::platform::testing
