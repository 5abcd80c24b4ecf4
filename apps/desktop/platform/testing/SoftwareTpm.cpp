/*
 * Forks swtpm on a socket in a temporary directory and counts it as started only when tpm2_getcap
 * gets an answer from it. The same query later supplies the lockout figures, so each reading runs
 * the tool afresh. pid_ is positive only while there is a child to stop and reap, which lets
 * stop() run more than once.
 */
#include "platform/testing/SoftwareTpm.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/Files.hpp"
#include "support/Process.hpp"
#include "support/Spawn.hpp"

namespace qx::platform::testing {

namespace {

constexpr char kSwtpm[] = "/usr/bin/swtpm";
constexpr char kGetcap[] = "/usr/bin/tpm2_getcap";
constexpr std::chrono::seconds kStartLimit{20};

}  // namespace

SoftwareTpm::SoftwareTpm() : socket_(directory_.file("tpm")) {
  const std::string state = directory_.file("state");
  support::createDirectories(state, 0700);
  std::vector<std::string> args = {kSwtpm,
                                   "socket",
                                   "--tpm2",
                                   "--server",
                                   "type=unixio,path=" + socket_,
                                   "--ctrl",
                                   "type=unixio,path=" + socket_ + ".ctrl",
                                   "--tpmstate",
                                   "dir=" + state,
                                   "--flags",
                                   "not-need-init,startup-clear"};
  // Built before the fork, so that the child makes only async-signal-safe calls before it becomes
  // swtpm.
  std::vector<char*> argv = support::spawn::pointers(args);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("cannot start swtpm");
  if (pid_ == 0) {
    ::setsid();
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Ready once a client of its own (tpm2-tools, both sockets) is answered.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    int status = 0;
    // Catches an early exit at once, including the 127 of a failed exec, instead of waiting out
    // the limit. The child is reaped here, so pid_ is cleared and can't later name an unrelated
    // process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("swtpm ended at start");
    }
    try {
      // Throws while the sockets don't answer yet, which here only means another try.
      variableProperties();
      return;
    } catch (const std::runtime_error&) {
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The destructor doesn't run when a constructor throws, so the child must be stopped here.
      stop();
      throw std::runtime_error("swtpm did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

SoftwareTpm::~SoftwareTpm() { stop(); }

void SoftwareTpm::stop() {
  // Also keeps -1 away from kill(), which would signal every process this one may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // Polls for ten seconds after SIGTERM, then kills; the blocking wait after SIGKILL leaves no
  // zombie.
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

unsigned SoftwareTpm::property(const std::string& listing, const std::string& name) const {
  // The colon keeps a longer name with the same beginning from matching. Base 0 accepts
  // hexadecimal and decimal: "NAME: 0x1F" gives 31.
  const size_t at = listing.find(name + ":");
  if (at == std::string::npos) throw std::runtime_error("tpm2_getcap has no " + name);
  return static_cast<unsigned>(std::stoul(listing.substr(at + name.size() + 1), nullptr, 0));
}

std::string SoftwareTpm::variableProperties() const {
  support::ProcessOptions options;
  options.path = kGetcap;
  options.args = {"properties-variable"};
  options.environment = std::vector<std::string>{"TPM2TOOLS_TCTI=" + tcti(), "PATH=/usr/bin:/bin"};
  options.timeLimit = std::chrono::seconds(30);
  const auto result = support::runProcess(options);
  if (!result.exited || result.status != 0) throw std::runtime_error("tpm2_getcap: " + result.err);
  return result.out;
}

unsigned SoftwareTpm::lockoutCounter() const {
  return property(variableProperties(), "TPM2_PT_LOCKOUT_COUNTER");
}

unsigned SoftwareTpm::maxAuthFail() const {
  return property(variableProperties(), "TPM2_PT_MAX_AUTH_FAIL");
}

}  // namespace qx::platform::testing
