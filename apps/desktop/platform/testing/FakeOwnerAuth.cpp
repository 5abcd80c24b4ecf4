/*
 * Hands out authentication contexts whose results are fixed by the test, and records what each one
 * was told. Each new context gets its own entry in the owner's attempt list and writes to it by
 * index, under the owner's mutex. The contexts hold a reference to that owner, so it must outlive
 * them.
 */
#include "platform/testing/FakeOwnerAuth.hpp"

namespace qx::platform::testing {

class FakeAuthContext : public AuthContext, public AuthOutcome {
 public:
  FakeAuthContext(FakeOwnerAuth& owner, size_t index) : owner_(owner), index_(index) {}

  void setFallbackTitle(const std::string& title) override {
    std::lock_guard lock(owner_.mutex_);
    owner_.attempts_[index_].fallbackTitle = title;
  }
  void setReuseDuration(double seconds) override {
    std::lock_guard lock(owner_.mutex_);
    owner_.attempts_[index_].reuseDuration = seconds;
  }
  bool canEvaluateBiometrics(Biometry& biometry) override {
    std::lock_guard lock(owner_.mutex_);
    biometry = owner_.biometry_;
    return biometry != Biometry::kNone;
  }
  void evaluate(const std::string& reason, std::function<void(bool)> reply) override {
    bool passes;
    {
      std::lock_guard lock(owner_.mutex_);
      owner_.attempts_[index_].reason = reason;
      passes = owner_.passes_;
      owner_.attempts_[index_].passed = passes;
    }
    // The lock is released before this call, so the reply can use the context or the owner again
    // without deadlocking.
    reply(passes);
  }
  void invalidate() override {
    std::lock_guard lock(owner_.mutex_);
    owner_.attempts_[index_].invalidated = true;
  }
  bool passed() const override {
    std::lock_guard lock(owner_.mutex_);
    const auto& attempt = owner_.attempts_[index_];
    // Invalidation outlasts a pass: evaluating again afterwards sets the recorded pass, yet this
    // still answers false.
    return attempt.passed && !attempt.invalidated;
  }
  std::vector<uint8_t> biometrySet() const override {
    std::lock_guard lock(owner_.mutex_);
    return owner_.biometrySet_;
  }

 private:
  FakeOwnerAuth& owner_;
  size_t index_;
};

void FakeOwnerAuth::setBiometrySet(std::vector<uint8_t> set) {
  std::lock_guard lock(mutex_);
  biometrySet_ = std::move(set);
}

std::vector<FakeOwnerAuth::Attempt> FakeOwnerAuth::attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

std::unique_ptr<AuthContext> FakeOwnerAuth::newContext() {
  std::lock_guard lock(mutex_);
  attempts_.emplace_back();
  // An index stays valid when later contexts make the vector reallocate, where a reference would
  // not.
  return std::make_unique<FakeAuthContext>(*this, attempts_.size() - 1);
}

}  // namespace qx::platform::testing
