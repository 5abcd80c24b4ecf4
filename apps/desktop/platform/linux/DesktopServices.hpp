#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/OwnerAuth.hpp"
#include "platform/SecretStore.hpp"
#include "platform/Surfaces.hpp"
#include "platform/linux/FprintdOwnerAuth.hpp"

namespace qx::platform {

class NotificationSurfaces;

// The owner's services on a Linux desktop, as the programs' composition
// roots pick them: each one the session's D-Bus service when it is there,
// the local fallback otherwise.
//
// - secrets: PlacedSecretStore over the Secret Service (when the session bus
//   has one) and the file store at `secretRoot`.
// - surfaces: notifications over org.freedesktop.Notifications when there is
//   a session bus (permission is asked of the server at each request),
//   alerts on the terminal either way.
// - auth: fprintd when there is a system bus, showing each verification's
//   reason on the terminal and as a notice, and verifying only when it was
//   shown at least one way; no biometrics otherwise.
struct DesktopServices {
  std::unique_ptr<SecretStore> secrets;
  std::shared_ptr<Surfaces> surfaces;
  std::unique_ptr<OwnerAuth> auth;
};

struct DesktopServicesOptions {
  // The owner's terminal, opened for each alert and reason.
  std::string terminal = "/dev/tty";
  // Readable once the program is asked to stop (-1: never): an alert or a
  // verification that waits for the owner then ends unanswered.
  int stopFd = -1;
  // Services whose keyring items count as absent once the owner removed
  // them (PlacedSecretStore's replaceable items).
  std::set<std::string> replaceableServices;
};

DesktopServices desktopServices(const std::string& secretRoot,
                                const DesktopServicesOptions& options = {});

// The secret store alone, exactly as desktopServices picks it, for tools
// that must find the programs' keys without touching their other services.
std::unique_ptr<SecretStore> desktopSecretStore(
    const std::string& secretRoot, const std::set<std::string>& replaceableServices = {});

// Shows a verification's reason at the terminal (when it can be opened and
// written to) and as a notice of the notification server (when one takes
// it); shown neither way, it was shown nowhere.
class DesktopVerificationPrompt : public VerificationPrompt {
 public:
  static constexpr const char* kTouchReader = "Touch the fingerprint reader.";

  DesktopVerificationPrompt(std::string terminal, std::weak_ptr<NotificationSurfaces> notices)
      : terminal_(std::move(terminal)), notices_(std::move(notices)) {}

  std::optional<std::function<void()>> show(const std::string& reason) override;

 private:
  std::string terminal_;
  std::weak_ptr<NotificationSurfaces> notices_;
};

}  // namespace qx::platform
