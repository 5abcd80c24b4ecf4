// ZelBookingApproval: one owner decision per run; see Approval.hpp.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>

#include "booking-approval/Approval.hpp"
#include "booking-approval/Protocol.hpp"
#include "platform/linux/DesktopServices.hpp"
#include "platform/linux/FileSecretStore.hpp"
#include "platform/linux/OpenSslKeyVault.hpp"
#include "platform/linux/TpmKeyVault.hpp"
#include "platform/linux/VdirCalendarStore.hpp"
#include "support/Files.hpp"

using namespace zel::approval;

namespace {

// SIGINT, SIGHUP and SIGTERM end a wait for the owner (an alert, the
// fingerprint reader, standard input), not the process: the run then ends
// with the failure answer, the reader released. Once one has come the pipe
// stays readable, so every later wait ends at once too.
int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
  const int saved = errno;
  const char byte = 0;
  // The pipe is non-blocking: when it is full, it is readable already.
  [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], &byte, 1);
  errno = saved;
}

// The descriptor that becomes readable at the first stop signal; -1 when
// the signals could not be turned into one (they then end the process).
int installStopSignals() {
  if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGHUP, SIGTERM}) ::sigaction(signal, &action, nullptr);
  return stopPipe[0];
}

// Standard input to its end, unless a stop signal comes first.
std::string readStandardInput(int stopFd, size_t limit, bool& truncated) {
  truncated = false;
  std::string input;
  char buffer[16384];
  for (;;) {
    pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(waits, stopFd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      throw qx::support::systemError("poll");
    }
    if (stopFd >= 0 && waits[1].revents != 0) throw Failure();
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw qx::support::systemError("read");
    }
    if (n == 0) return input;
    if (static_cast<size_t>(n) > limit - input.size()) {
      input.append(buffer, limit - input.size());
      truncated = true;
      return input;
    }
    input.append(buffer, static_cast<size_t>(n));
  }
}

Answer answer(std::string_view command, int stopFd) {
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
  qx::platform::DesktopServicesOptions options;
  options.stopFd = stopFd;
  // A payment key orphans no data: once the owner removes it, payKey makes
  // a new one.
  options.replaceableServices = {payKeyTag()};
  const qx::platform::DesktopServices desktop =
      qx::platform::desktopServices(secretRoot, options);
  // The payment key inside the machine's TPM when it has one; sealed in
  // the secret store otherwise.
  std::unique_ptr<qx::platform::KeyVault> vault;
  if (const auto tcti = qx::platform::TpmKeyVault::configuredTcti()) {
    vault = std::make_unique<qx::platform::TpmKeyVault>(*desktop.secrets, *tcti);
  } else {
    vault = std::make_unique<qx::platform::OpenSslKeyVault>(*desktop.secrets);
  }
  Services services{*desktop.auth, *desktop.surfaces, *vault,
                    *calendar,     nowMillis,         static_cast<uint32_t>(::getuid())};
  return run(
      command,
      [stopFd](size_t limit, bool& truncated) {
        return readStandardInput(stopFd, limit, truncated);
      },
      services);
}

}  // namespace

int main(int argc, char** argv) {
  // The TSS writes its own diagnostics to standard error unless told not
  // to; this program writes nothing there. Set before any thread starts.
  ::setenv("TSS2_LOG", "all+NONE", 1);
  // A reader that went away shows as a failed write, not as a killed process.
  std::signal(SIGPIPE, SIG_IGN);
  const int stopFd = installStopSignals();
  const std::string_view command = argc > 1 ? std::string_view(argv[1]) : protocol::kCheck;
  Answer result{qx::support::writeJson(failureAnswer()), 1};
  try {
    result = answer(command, stopFd);
  } catch (...) {
    // Nothing reaches standard error; the refusal stands.
  }
  try {
    qx::support::writeAll(STDOUT_FILENO, result.text);
  } catch (const std::exception&) {
  }
  return result.status;
}
