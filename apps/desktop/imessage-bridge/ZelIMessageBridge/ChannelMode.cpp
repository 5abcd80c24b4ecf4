// Starting channel mode: over a marked synthetic fixture, or over the real
// Messages database of a paired state directory.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "imessage-bridge/BridgeCore/Bridge.hpp"
#include "imessage-bridge/ZelIMessageBridge/Channel.hpp"
#include "imessage-bridge/ZelIMessageBridge/Commands.hpp"
#include "imessage-bridge/ZelIMessageBridge/MessagesSender.hpp"
#include "imessage-bridge/ZelIMessageBridge/NativeSurfaces.hpp"
#include "support/Crypto.hpp"
#include "support/Files.hpp"

namespace zel::bridge::program {

namespace {


std::string resolvedFixture(const std::string& path, const std::string& home) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    throw BridgeError(std::string(messages::kFixtureMissing));
  }
  const std::string real = resolved;
  const size_t slash = real.rfind('/');
  const std::string name = real.substr(slash + 1);
  // The home directory itself may be reached through a link; judge the real
  // path against both spellings of it.
  bool insideMessages = real.rfind(qx::support::joinPath(home, kMessagesDirectory), 0) == 0;
  if (::realpath(home.c_str(), resolved) != nullptr) {
    insideMessages = insideMessages ||
                     real.rfind(qx::support::joinPath(resolved, kMessagesDirectory), 0) == 0;
  }
  if (name != fixture_files::kDatabase ||
      !qx::support::pathExists(qx::support::joinPath(real.substr(0, slash), fixture_files::kMarker)) || insideMessages) {
    throw BridgeError(std::string(messages::kFixtureRefused));
  }
  return real;
}

[[noreturn]] void runFixture(const ProcessValues& process, Services& services) {
  const std::string fixture = resolvedFixture(*process.fixture, services.home);
  Configuration c =
      Configuration::create(modes::kSelf, {std::string(fixture_files::kHandle)}, systemNow());
  // A throwaway key: fixture ledgers are never meant to be read again.
  auto store = std::make_unique<StateStore>(process.directory, qx::support::randomBytes(32));
  auto chat = std::make_unique<ChatStore>(fixture, c);
  Bridge bridge(std::move(c), std::move(store), std::move(chat), false, systemNow, sendMessage);

  // The main loop never runs while the channel holds the main thread, so
  // this stays false for the whole run, as the status method reports.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  qx::support::MainLoop mainLoop;
  mainLoop.post([flag] { *flag = true; });

  qx::support::SerialQueue engineQueue;
  Channel channel(bridge, process.configURL, std::string(kFixtureDigest), true, flag);
  std::_Exit(serve(STDIN_FILENO, STDOUT_FILENO, channel, engineQueue) ? 0 : 1);
}

[[noreturn]] void runLive(const ProcessValues& process, Services& services) {
  if (!switchOn(switches::kLiveRead)) throw BridgeError(std::string(messages::kLiveReadRequired));
  Configuration c = readConfiguration(process.configURL);
  c.validate();
  qx::support::Bytes key = StateStore::keychainKey(services.secrets, c.generation);
  auto store = std::make_unique<StateStore>(process.directory, std::move(key));
  // Held for the life of the process: one live bridge per user account.
  static std::unique_ptr<StateStore> runtimeOwner;
  runtimeOwner = std::make_unique<StateStore>(
      qx::support::joinPath(services.home, kRuntimeOwnerDirectory), qx::support::randomBytes(32));
  auto chat = std::make_unique<ChatStore>(qx::support::joinPath(services.home, kMessagesDatabase), c);
  const bool liveSend = switchOn(switches::kDeveloperSend);
  Bridge bridge(std::move(c), std::move(store), std::move(chat), liveSend, systemNow, sendMessage);
  const std::string configDigest = configurationDigest(process.configURL);

  services.surfaces.becomeAccessory();
  qx::support::SerialQueue engineQueue;
  qx::support::MainLoop mainLoop;
  auto native = NativeSurfaces::create(bridge, engineQueue, mainLoop, services.surfaces, services.auth);
  std::weak_ptr<NativeSurfaces> weak = native;
  bridge.setNotify([weak](const Approval& approval) {
    if (auto surfaces = weak.lock()) surfaces->notify(approval);
  });

  auto flag = std::make_shared<std::atomic<bool>>(false);
  Channel channel(bridge, process.configURL, configDigest, false, flag);
  qx::support::SerialQueue stdinQueue;
  stdinQueue.async([&] {
    std::_Exit(serve(STDIN_FILENO, STDOUT_FILENO, channel, engineQueue) ? 0 : 1);
  });
  mainLoop.run();
  std::_Exit(0);
}

}  // namespace

int runChannel(const ProcessValues& process, Services& services) {
  if (process.fixture) runFixture(process, services);
  runLive(process, services);
}

}  // namespace zel::bridge::program
