#pragma once

#include <chrono>

#include "platform/Workspace.hpp"
#include "support/Json.hpp"
#include "support/Queues.hpp"

namespace qx::helper {

// How long the request waits for the app to be confirmed open, and how long
// after activating it the helper looks whether it came to the front.
inline constexpr std::chrono::milliseconds kAccountAppWait{8000};
inline constexpr std::chrono::milliseconds kAccountAppCheckDelay{300};

struct AccountApps {
  platform::Workspace* workspace = nullptr;
  support::MainLoop* mainQueue = nullptr;
  std::chrono::milliseconds wait = kAccountAppWait;
  std::chrono::milliseconds checkDelay = kAccountAppCheckDelay;

  // Opens the app behind the account ({"action","accountId"}), brings it
  // forward and reports what happened as the "appOpen" object: "opened",
  // "message" and, once the account is known, "bundle", "activated" and
  // "visible". Never fails: every problem is an answer with "opened" false.
  // Called off the main thread; all workspace calls run on the main queue;
  // blocks for at most `wait`.
  support::Json open(const support::Json& account) const;
};

}  // namespace qx::helper
