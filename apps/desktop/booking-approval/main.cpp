// ZelBookingApproval: one owner decision per run; see Approval.hpp.

#include <unistd.h>

#include <csignal>
#include <optional>

#include "booking-approval/Approval.hpp"
#include "booking-approval/Protocol.hpp"
#include "platform/linux/DesktopServices.hpp"
#include "platform/linux/FileSecretStore.hpp"
#include "platform/linux/OpenSslKeyVault.hpp"
#include "platform/linux/VdirCalendarStore.hpp"
#include "support/Files.hpp"

using namespace zel::approval;

namespace {

std::string readStandardInput(size_t limit, bool& truncated) {
  return qx::support::readAll(STDIN_FILENO, limit, truncated);
}

Answer answer(std::string_view command) {
  // Without a home directory there is no store: every command that needs one refuses.
  std::string secretRoot;
  std::optional<qx::platform::VdirCalendarStore> calendar;
  try {
    secretRoot = qx::platform::FileSecretStore::defaultRoot();
    calendar.emplace(qx::platform::VdirCalendarStore::defaultDirectory());
  } catch (const std::exception&) {
    calendar.emplace("");
  }
  // The desktop session's keyring, notification server and fingerprint
  // reader when they are there; the file store, the terminal and no
  // biometrics otherwise.
  const qx::platform::DesktopServices desktop = qx::platform::desktopServices(secretRoot);
  qx::platform::OpenSslKeyVault vault(*desktop.secrets);
  Services services{*desktop.auth, *desktop.surfaces, vault,
                    *calendar,     nowMillis,         static_cast<uint32_t>(::getuid())};
  return run(command, readStandardInput, services);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away shows as a failed write, not as a killed process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string_view command = argc > 1 ? std::string_view(argv[1]) : protocol::kCheck;
  Answer result{qx::support::writeJson(failureAnswer()), 1};
  try {
    result = answer(command);
  } catch (...) {
    // Nothing reaches standard error; the refusal stands.
  }
  try {
    qx::support::writeAll(STDOUT_FILENO, result.text);
  } catch (const std::exception&) {
  }
  return result.status;
}
