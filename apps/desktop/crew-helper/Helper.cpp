#include "crew-helper/Helper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "crew-helper/AccountApps.hpp"
#include "crew-helper/BundleKeys.hpp"
#include "crew-helper/Consent.hpp"
#include "crew-helper/DesktopBridge.hpp"
#include "crew-helper/Engine.hpp"
#include "crew-helper/Frames.hpp"
#include "crew-helper/Handshake.hpp"
#include "crew-helper/OwnedRegistry.hpp"
#include "crew-helper/ParentCheck.hpp"
#include "crew-helper/Protocol.hpp"
#include "crew-helper/RequestLoop.hpp"
#include "crew-helper/Stop.hpp"
#include "crew-helper/native/Paste.hpp"

namespace qx::helper {

using support::Json;

namespace {

constexpr std::chrono::milliseconds kSupervisionInterval{200};
// Where attachments may come from, in the data directory.
constexpr const char* kMaterialsFolder = "orchestrator/materials";
constexpr const char* kHelperVersion = "1";
constexpr int64_t kSchemaMin = 1;
constexpr int64_t kSchemaMax = 1;

Json readyFrame(const Session& session, const Json& information) {
  const std::string* build = infoString(information, info::kEngineHash);
  return Json{{key::kProtocolVersion, session.protocolVersion},
              {"helperVersion", kHelperVersion},
              {"helperIdentifier", helperIdentifier()},
              {key::kToken, session.token},
              {"ready", true},
              {"schemaMin", kSchemaMin},
              {"schemaMax", kSchemaMax},
              {"helperBuild", build ? *build : std::string()}};
}

// Every 200 ms: the desktop app must still be the parent of the handshake
// and the consent file must still grant. On Linux a dead parent's children
// go to the nearest subreaper, not always to pid 1, so the parent pid is
// compared with the recorded one. Also reaps what the helper adopted (it is
// the subreaper of its own tree).
void superviseForever(Session session, StopState& stop) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += kSupervisionInterval;
    std::this_thread::sleep_until(next);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    const pid_t parent = ::getppid();
    if (parent <= 1 || parent != session.parentPid ||
        !consent(session.dataDir, session.generation)) {
      stop.stop();
    }
  }
}

// SIGTERM ends the helper through the stop sequence, never by the default
// action: the handler only wakes the thread that runs stop().
int terminationPipe[2] = {-1, -1};

void onTermination(int) {
  const int saved = errno;
  const char byte = 1;
  const ssize_t ignored = ::write(terminationPipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

void installTerminationSource(StopState& stop) {
  if (::pipe2(terminationPipe, O_CLOEXEC) != 0) stop.stop();
  ::fcntl(terminationPipe[1], F_SETFL, O_NONBLOCK);
  std::thread([&stop] {
    char byte;
    for (;;) {
      const ssize_t n = ::read(terminationPipe[0], &byte, 1);
      if (n == 1) stop.stop();
      if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
  }).detach();
  struct sigaction action {};
  action.sa_handler = &onTermination;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGTERM, &action, nullptr) != 0) stop.stop();
}

[[noreturn]] void startUp(const HelperPlatform& platform, support::MainLoop& mainQueue,
                          StopState& stop) {
  Frames input(STDIN_FILENO);
  std::optional<std::string> frame;
  Session session;
  try {
    frame = input.read(kMaximumRequest);
    if (!frame) stop.stop();
    session = readHandshake(*frame, static_cast<int32_t>(::getppid()));
  } catch (const std::exception&) {
    stop.stop();
  }
  stop.setRegistry(session.ownedRegistry);

  const auto parent = liveProcess(session.parentPid);
  if (!parent) stop.stop();
  session.parentStartSec = parent->identity.startSec;
  session.parentStartUsec = parent->identity.startUsec;
  if (!consent(session.dataDir, session.generation)) stop.stop();

  const Json& information = platform.bundle->information();
  const std::map<std::string, std::string> environment = currentEnvironment();
  const bool desktop = desktopCapability(information);
  std::unique_ptr<DesktopBridge> desktopBridge;
  std::optional<DesktopBridgeAddress> bridge;
  if (desktop) {
    try {
      desktopBridge = std::make_unique<DesktopBridge>(
          support::joinPath(session.dataDir, kMaterialsFolder), session.ownedRegistry,
          [dataDir = session.dataDir, generation = session.generation] {
            return consent(dataDir, generation, /*desktop=*/true);
          },
          DesktopBridge::Context{&mainQueue, &information, &environment});
    } catch (const std::exception&) {
      stop.stop();
    }
    DesktopBridge* const created = desktopBridge.get();
    stop.setBridge([created] { created->stop(); });
    created->start();
    bridge = DesktopBridgeAddress{created->path(), created->token()};
  }

  try {
    write(readyFrame(session, information));
  } catch (const std::exception&) {
    stop.stop();
  }
  std::thread(superviseForever, session, std::ref(stop)).detach();
  installTerminationSource(stop);

  try {
    frame = input.read(kMaximumRequest);
  } catch (const std::exception&) {
    stop.stop();
  }

  Engine engine(platform.bundle->path(),
                EngineContext{session, information, environment, desktop, bridge, {}, false});
  const AccountApps accounts{platform.workspace, &mainQueue};
  RequestLoop::Dependencies d;
  d.session = &session;
  d.input = &input;
  d.desktop = platform.desktop;
  d.mainQueue = &mainQueue;
  d.consent = [&session](bool desktopControl) {
    return consent(session.dataDir, session.generation, desktopControl);
  };
  d.accountsEnabled = isTrue(information, info::kAccounts);
  d.openAccountApp = [&accounts](const Json& account) { return accounts.open(account); };
  d.relay = [&engine](const Json& request) { return engine.relay(request); };
  RequestLoop loop(std::move(d));
  loop.run(std::move(frame));
  stop.stop();
}

}  // namespace

int runHelper(const HelperPlatform& platform) {
  ::signal(SIGPIPE, SIG_IGN);
  if (!verifyParent(*platform.signing, platform.bundle->information())) return kVerificationFailed;

  // Orphans of the helper's tree are adopted by the helper itself, so a
  // descendant's live parent is always one the registry can name.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  // Both live until the process exits from the stop sequence.
  auto* mainQueue = new support::MainLoop();
  auto* stop = new StopState(*mainQueue);
  // What the helper holds on the clipboard (the owner's, put back after a
  // paste) is handed on rather than lost when it exits.
  if (platform::Desktop* const desktop = platform.desktop) {
    stop->setClipboard([desktop] { desktop->handOverPasteboard(native::kHandOverSeconds); });
  }
  std::thread(startUp, std::cref(platform), std::ref(*mainQueue), std::ref(*stop)).detach();
  mainQueue->run();
  return 0;
}

}  // namespace qx::helper
