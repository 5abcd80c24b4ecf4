/*
 * Picks the services a Linux desktop program runs with and falls back locally where a D-Bus
 * service is not there. desktopServices() opens the notification surfaces first, because the
 * verification prompt handed to the fingerprint service also posts its notices through them. The
 * prompt holds them only weakly, while the returned DesktopServices owns them.
 */
#include "platform/linux/DesktopServices.hpp"

#include <errno.h>
#include <fcntl.h>

#include "platform/linux/FileSecretStore.hpp"
#include "platform/linux/LinuxBundle.hpp"
#include "platform/linux/NoBiometrics.hpp"
#include "platform/linux/NotificationSurfaces.hpp"
#include "platform/linux/PlacedSecretStore.hpp"
#include "platform/linux/SecretServiceStore.hpp"
#include "platform/linux/TerminalSurfaces.hpp"
#include "support/Files.hpp"

namespace qx::platform {

namespace {

constexpr const char* kBundleName = "CFBundleName";

// The name the notification server shows as the sender: the bundle's name,
// else the program's.
std::string applicationName() {
  const LinuxBundle bundle;
  const support::Json& information = bundle.information();
  // A name that is missing or not a string falls through to the program's own name.
  if (const auto name = information.find(kBundleName);
      name != information.end() && name->is_string()) {
    return name->get<std::string>();
  }
  return program_invocation_short_name;
}

}  // namespace

// Nothing is returned when the reason reached neither place. Otherwise the caller gets a function
// that takes the notice down, which does nothing when only the terminal was written to.
std::optional<std::function<void()>> DesktopVerificationPrompt::show(const std::string& reason) {
  bool shown = false;
  // O_NOCTTY keeps this open from making the terminal the process's controlling one.
  support::UniqueFd tty(::open(terminal_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (tty) {
    try {
      support::writeAll(tty.get(), "\n" + terminalVisible(reason) + "\n" + kTouchReader + "\n");
      // Set only after the whole write returned, so a write that throws does not count as shown.
      shown = true;
    } catch (const std::system_error&) {
    }
  }
  const std::shared_ptr<NotificationSurfaces> notices = notices_.lock();
  const uint32_t id = notices ? notices->notice(kTouchReader, reason) : 0;
  if (id == 0) {
    if (!shown) return std::nullopt;
    return std::function<void()>([] {});
  }
  // The weak pointer lets this function outlive the notification surfaces; it then does nothing.
  return std::function<void()>([weak = notices_, id] {
    if (auto notices = weak.lock()) notices->withdraw(id);
  });
}

std::unique_ptr<SecretStore> desktopSecretStore(const std::string& secretRoot,
                                                const std::set<std::string>& replaceableServices) {
  return std::make_unique<PlacedSecretStore>(SecretServiceStore::open(),
                                             std::make_unique<FileSecretStore>(secretRoot),
                                             replaceableServices);
}

DesktopServices desktopServices(const std::string& secretRoot,
                                const DesktopServicesOptions& options) {
  DesktopServices services;
  services.secrets = desktopSecretStore(secretRoot, options.replaceableServices);

  std::shared_ptr<NotificationSurfaces> notifications = NotificationSurfaces::open(
      applicationName(), std::make_unique<TerminalSurfaces>(options.terminal, options.stopFd));
  if (notifications) {
    services.surfaces = notifications;
  } else {
    // A new object, since the first TerminalSurfaces was moved into the open() call above.
    services.surfaces = std::make_shared<TerminalSurfaces>(options.terminal, options.stopFd);
  }

  FprintdOwnerAuth::Options auth;
  // Without notifications the prompt's weak pointer is empty, and show() relies on the terminal
  // alone.
  auth.prompt = std::make_shared<DesktopVerificationPrompt>(options.terminal, notifications);
  auth.stopFd = options.stopFd;
  services.auth = FprintdOwnerAuth::open(std::move(auth));
  if (!services.auth) services.auth = std::make_unique<NoBiometrics>();
  return services;
}

}  // namespace qx::platform
