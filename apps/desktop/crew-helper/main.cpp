// crew-helper: the desktop app's supervisor child. Takes no arguments.
#include <string>

#include "crew-helper/Helper.hpp"
#include "crew-helper/native/DesktopControl.hpp"
#include "platform/linux/LinuxBundle.hpp"
#include "platform/linux/LinuxCodeSigning.hpp"
#include "platform/linux/LinuxDesktop.hpp"
#include "platform/linux/XdgWorkspace.hpp"
#include "qx/SigningAnchor.hpp"

int main() {
  qx::platform::LinuxCodeSigning signing{std::string(qx::build::kSigningAnchorPem)};
  qx::platform::LinuxBundle bundle;
  qx::platform::LinuxDesktop desktop;
  qx::platform::XdgWorkspace workspace;
  qx::native::install(desktop);
  return qx::helper::runHelper({&signing, &bundle, &desktop, &workspace});
}
