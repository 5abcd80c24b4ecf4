#include "platform/testing/FakeDesktop.hpp"

namespace qx::platform::testing {

void FakeDesktop::setTrusted(bool trusted, bool grantOnPrompt) {
  std::lock_guard lock(mutex_);
  trusted_ = trusted;
  grantOnPrompt_ = grantOnPrompt;
}

bool FakeDesktop::isTrusted(bool prompt) {
  std::lock_guard lock(mutex_);
  trustCalls_.push_back({prompt, std::this_thread::get_id()});
  const bool answer = trusted_;
  if (prompt && grantOnPrompt_) trusted_ = true;
  return answer;
}

std::vector<FakeDesktop::TrustCall> FakeDesktop::trustCalls() const {
  std::lock_guard lock(mutex_);
  return trustCalls_;
}

}  // namespace qx::platform::testing
