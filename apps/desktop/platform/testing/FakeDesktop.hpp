#pragma once

#include <mutex>
#include <thread>
#include <vector>

#include "platform/Desktop.hpp"

namespace qx::platform::testing {

// An in-memory desktop for tests. The test sets what the desktop answers and
// reads back what was asked of it. Safe to use from several threads.
class FakeDesktop final : public Desktop {
 public:
  struct TrustCall {
    bool prompt;
    std::thread::id thread;
  };

  // The answer of isTrusted. With `grantOnPrompt`, a call that asks for the
  // prompt grants trust for the calls after it (the owner said yes).
  void setTrusted(bool trusted, bool grantOnPrompt = false);

  bool isTrusted(bool prompt) override;

  std::vector<TrustCall> trustCalls() const;

 private:
  mutable std::mutex mutex_;
  bool trusted_ = false;
  bool grantOnPrompt_ = false;
  std::vector<TrustCall> trustCalls_;
};

}  // namespace qx::platform::testing
