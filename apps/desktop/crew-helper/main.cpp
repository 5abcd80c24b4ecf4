// crew-helper: the desktop app's supervisor child. Takes no arguments.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crew-helper/Helper.hpp"
#include "crew-helper/native/DesktopControl.hpp"
#include "platform/linux/FileSecretStore.hpp"
#include "platform/linux/LinuxBundle.hpp"
#include "platform/linux/LinuxCodeSigning.hpp"
#include "platform/linux/PlacedSecretStore.hpp"
#include "platform/linux/SecretServiceStore.hpp"
#include "platform/linux/SessionDesktop.hpp"
#include "qx/SigningAnchor.hpp"

namespace {

constexpr const char* kBundleIdentifier = "CFBundleIdentifier";
// The desktop portal's restore token, under the helper's own identifier.
constexpr const char* kRemoteDesktopAccount = "remote-desktop";

// The owner's keyring and the file store, opened when first needed: only a
// session with a desktop portal keeps anything there, and opening starts the
// keyring daemon on demand.
class LazySecrets final : public qx::platform::SecretStore {
 public:
  qx::platform::SecretStatus read(const std::string& service, const std::string& account,
                                  std::vector<uint8_t>& value) override {
    return store().read(service, account, value);
  }
  qx::platform::SecretStatus add(const std::string& service, const std::string& account,
                                 const std::vector<uint8_t>& value) override {
    return store().add(service, account, value);
  }
  qx::platform::SecretStatus remove(const std::string& service,
                                    const std::string& account) override {
    return store().remove(service, account);
  }

 private:
  qx::platform::SecretStore& store() {
    std::call_once(opened_, [this] {
      store_ = std::make_unique<qx::platform::PlacedSecretStore>(
          qx::platform::SecretServiceStore::open(),
          std::make_unique<qx::platform::FileSecretStore>(
              qx::platform::FileSecretStore::defaultRoot()));
    });
    return *store_;
  }
  std::once_flag opened_;
  std::unique_ptr<qx::platform::SecretStore> store_;
};

std::string bundleIdentifier(const qx::platform::Bundle& bundle) {
  const auto& information = bundle.information();
  const auto found = information.find(kBundleIdentifier);
  if (found == information.end() || !found->is_string()) return "crew-helper";
  return found->get<std::string>();
}

}  // namespace

int main() {
  qx::platform::LinuxCodeSigning signing{std::string(qx::build::kSigningAnchorPem)};
  qx::platform::LinuxBundle bundle;
  // The session's desktop: GNOME on Wayland (with X11 programs under
  // XWayland) or X11.
  LazySecrets secrets;
  const std::unique_ptr<qx::platform::Desktop> desktop =
      qx::platform::sessionDesktop({&secrets, bundleIdentifier(bundle), kRemoteDesktopAccount});
  const std::unique_ptr<qx::platform::Workspace> workspace =
      qx::platform::sessionWorkspace(*desktop);
  qx::native::install(*desktop);
  return qx::helper::runHelper({&signing, &bundle, desktop.get(), workspace.get()});
}
