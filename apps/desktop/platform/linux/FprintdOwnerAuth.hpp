#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/KeyVault.hpp"
#include "platform/OwnerAuth.hpp"

namespace qx::platform {

// Tells the owner what a fingerprint verification is for while the reader
// waits: fprintd itself has no place to show a reason.
class VerificationPrompt {
 public:
  virtual ~VerificationPrompt() = default;
  // Shows `reason` where the owner looks and returns the function that takes
  // it away again; nothing when it could be shown nowhere. Called on the
  // verification's own thread.
  virtual std::optional<std::function<void()>> show(const std::string& reason) = 0;
};

// Owner authentication with the fingerprint reader, through fprintd on the
// system bus (net.reactivated.Fprint); it stands for Touch ID, so a reader
// with enrolled fingers reports Biometry::kTouchID.
//
// - canEvaluateBiometrics: true when fprintd has a default device and the
//   calling user has enrolled fingers on it.
// - evaluate: on a thread of its own and a connection of its own (a claim
//   belongs to the connection that made it): claims the device, reads the
//   enrolled fingers, shows the reason, runs one verification against any
//   enrolled finger and releases the device. A touch counts only for a
//   reason the owner could read: when the prompt shows it nowhere, no
//   verification starts and the evaluation fails. Only "verify-match"
//   passes; "retry" statuses let the owner touch again within the same
//   verification; every other result, an error, a device in use, the time
//   limit and a stop request fail.
//   There is no password fallback (the fallback title changes nothing), and
//   no earlier match is ever reused.
// - AuthOutcome::biometrySet: a digest of the enrolled finger names read under
//   the claim that matched, so that a key sealed to it refuses once a finger
//   is enrolled or removed.
class FprintdOwnerAuth : public OwnerAuth {
 public:
  struct Options {
    // How long one verification waits for a finger.
    std::chrono::milliseconds verifyLimit{std::chrono::seconds(60)};
    // Where the reason is shown (null: nowhere, so nothing is verified).
    std::shared_ptr<VerificationPrompt> prompt;
    // Readable once the program is asked to stop (-1: never): a verification
    // then ends as failed, the reader stopped and released.
    int stopFd = -1;
  };

  // nullptr when no system bus can be reached.
  static std::unique_ptr<FprintdOwnerAuth> open(Options options);

  std::unique_ptr<AuthContext> newContext() override;

 private:
  explicit FprintdOwnerAuth(Options options) : options_(std::move(options)) {}
  Options options_;
};

// The digest that FprintdOwnerAuth's contexts report for these enrolled
// finger names (in any order).
std::vector<uint8_t> enrolmentDigest(std::vector<std::string> fingers);

}  // namespace qx::platform
