#pragma once

#include <mutex>
#include <vector>

#include "platform/OwnerAuth.hpp"

namespace qx::platform::testing {

// Owner authentication driven by the test: which biometry the machine has,
// whether the owner passes, and a record of how each context was set up.
class FakeOwnerAuth : public OwnerAuth {
 public:
  struct Attempt {
    std::string fallbackTitle = "<unset>";
    double reuseDuration = -1;
    std::string reason;  // empty when not evaluated
    bool invalidated = false;
  };

  void setBiometry(Biometry biometry) { biometry_ = biometry; }
  void setOwnerPasses(bool passes) { passes_ = passes; }
  std::vector<Attempt> attempts() const;

  std::unique_ptr<AuthContext> newContext() override;

 private:
  friend class FakeAuthContext;
  mutable std::mutex mutex_;
  Biometry biometry_ = Biometry::kTouchID;
  bool passes_ = true;
  std::vector<Attempt> attempts_;
};

}  // namespace qx::platform::testing
