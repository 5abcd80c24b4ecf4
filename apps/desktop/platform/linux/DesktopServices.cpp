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
  if (const auto name = information.find(kBundleName);
      name != information.end() && name->is_string()) {
    return name->get<std::string>();
  }
  return program_invocation_short_name;
}

}  // namespace

std::function<void()> DesktopVerificationPrompt::show(const std::string& reason) {
  support::UniqueFd tty(::open(terminal_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (tty) {
    try {
      support::writeAll(tty.get(), "\n" + terminalVisible(reason) + "\n" + kTouchReader + "\n");
    } catch (const std::system_error&) {
    }
  }
  const std::shared_ptr<NotificationSurfaces> notices = notices_.lock();
  const uint32_t id = notices ? notices->notice(kTouchReader, reason) : 0;
  if (id == 0) return [] {};
  return [weak = notices_, id] {
    if (auto notices = weak.lock()) notices->withdraw(id);
  };
}

std::unique_ptr<SecretStore> desktopSecretStore(const std::string& secretRoot) {
  return std::make_unique<PlacedSecretStore>(SecretServiceStore::open(),
                                             std::make_unique<FileSecretStore>(secretRoot));
}

DesktopServices desktopServices(const std::string& secretRoot, const std::string& terminal) {
  DesktopServices services;
  services.secrets = desktopSecretStore(secretRoot);

  std::shared_ptr<NotificationSurfaces> notifications =
      NotificationSurfaces::open(applicationName(), std::make_unique<TerminalSurfaces>(terminal));
  if (notifications) {
    services.surfaces = notifications;
  } else {
    services.surfaces = std::make_shared<TerminalSurfaces>(terminal);
  }

  FprintdOwnerAuth::Options options;
  options.prompt = std::make_shared<DesktopVerificationPrompt>(terminal, notifications);
  services.auth = FprintdOwnerAuth::open(std::move(options));
  if (!services.auth) services.auth = std::make_unique<NoBiometrics>();
  return services;
}

}  // namespace qx::platform
