#pragma once

#include "platform/Bundle.hpp"
#include "platform/CodeSigning.hpp"
#include "platform/Desktop.hpp"
#include "platform/Workspace.hpp"

namespace qx::helper {

// The exit status when the parent or the helper itself fails verification.
inline constexpr int kVerificationFailed = 77;

// The services the helper runs on; the program's main picks them.
struct HelperPlatform {
  platform::CodeSigning* signing = nullptr;
  platform::Bundle* bundle = nullptr;
  platform::Desktop* desktop = nullptr;
  platform::Workspace* workspace = nullptr;
};

// The whole program, on the main thread: verifies the parent and itself
// (returning kVerificationFailed before anything is read when either fails),
// then starts the start-up routine on a background thread and serves the
// main queue forever. From the handshake on, the helper ends only through
// the stop sequence, with status 0.
int runHelper(const HelperPlatform& platform);

}  // namespace qx::helper
