// The pairing commands: onboarding at a terminal, the operator pilot, and
// the settings commands the desktop app runs.
#include "imessage-bridge/ZelIMessageBridge/Commands.hpp"

#include <unistd.h>

#include "imessage-bridge/BridgeCore/Bridge.hpp"
#include "imessage-bridge/BridgeCore/ChatStore.hpp"
#include "imessage-bridge/BridgeCore/StateStore.hpp"
#include "imessage-bridge/ZelIMessageBridge/Output.hpp"
#include "support/Files.hpp"

namespace zel::bridge::program {

using qx::support::Json;

namespace {

constexpr size_t kMaxConfigBytes = 1 << 20;
constexpr size_t kMaxRequestLine = 1024;  // bytes; one more is refused
constexpr double kRevokeWaitSeconds = 10;

std::string homePath(const Services& services, std::string_view relative) {
  return qx::support::joinPath(services.home, relative);
}

// Key, private locked directory, empty ledger, then config.json last: a
// directory is paired only once everything it needs is in place.
void writePairing(const ProcessValues& process, Services& services, const Configuration& c,
                  bool removeStop) {
  // The key is obtained first because the store takes it over, and the ledger carries the same
  // generation as the configuration, so all three belong to one pairing.
  qx::support::Bytes key = StateStore::keychainKey(services.secrets, c.generation);
  StateStore store(process.directory, std::move(key));
  store.save(State(c.generation));
  // The stop file goes only after the fresh ledger is saved, so a failure in either step above
  // leaves it in place.
  if (removeStop) ::unlink(store.stopURL().c_str());
  qx::support::atomicWrite(process.configURL, canonical(c), 0600, true);
}

// One line from standard input without its line end ("\n" or "\r\n");
// nothing at end of input. Reads at most `limit` + 2 bytes of it: enough to
// tell a line longer than `limit` after its "\r" is removed.
std::optional<std::string> readStandardInputLine(size_t limit) {
  // Reading one byte at a time takes nothing from standard input beyond the line end.
  std::string line;
  bool any = false;
  char c;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A read error counts as end of input. A last line without "\n" is still returned, with a
    // trailing "\r" kept, while no bytes at all gives nothing.
    if (n <= 0) return any ? std::optional<std::string>(line) : std::nullopt;
    any = true;
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line.push_back(c);
    // With a limit of 1024, a full line plus "\r" is 1025 bytes and the loop still goes on to its
    // "\n". At 1026 bytes the line is too long either way, and setupHandle refuses it by its size.
    if (line.size() >= limit + 2) return line;
  }
}

std::optional<Configuration> existingPairing(const std::string& configURL) {
  try {
    return readConfiguration(configURL);
  } catch (...) {
    // A missing, unreadable or malformed config.json all count as no pairing. The settings check
    // then answers not_set_up, and setup goes on as if for a new directory.
    return std::nullopt;
  }
}

}  // namespace

std::string readTrustedFile(const std::string& path) {
  bool truncated = false;
  std::string bytes = qx::support::readRegularFile(path, kMaxConfigBytes, truncated);
  // A cut-off file is an error, so a prefix of it is never decoded as if it were the whole.
  if (truncated) throw qx::support::systemError("too large: " + path, EFBIG);
  return bytes;
}

Configuration readConfiguration(const std::string& configURL) {
  return decodeText<Configuration>(readTrustedFile(configURL));
}

std::vector<std::string> allowlistHandles(std::string_view file) {
  const Json json = qx::support::parseJson(file);
  // find is tried only on an object; anything else gets end(), and the test below then stops at
  // is_object before it compares iterators or looks at the element.
  const auto list = json.is_object() ? json.find(kAllowedHandlesKey) : json.end();
  if (!json.is_object() || list == json.end() || !list->is_array()) {
    throw DecodeError("allowlist has no list of allowed handles");
  }
  std::vector<std::string> allowed;
  for (const auto& handle : *list) {
    // One entry that is not a string fails the whole list rather than being skipped. An empty list
    // passes here and returns no handles.
    if (!handle.is_string()) throw DecodeError("allowlist handles must be strings");
    allowed.push_back(handle.get<std::string>());
  }
  return allowed;
}

std::string setupHandle(const std::optional<std::string>& line) {
  try {
    if (!line || line->size() > kMaxRequestLine) throw DecodeError("no request line");
    const Json request = qx::support::parseJson(*line);
    const auto handle = request.is_object() ? request.find(kHandleKey) : request.end();
    if (!request.is_object() || handle == request.end() || !handle->is_string()) {
      throw DecodeError("request has no handle");
    }
    return handle->get<std::string>();
  } catch (...) {
    // The parser's own error is dropped, so its text, which may quote the request, does not reach
    // the caller.
    throw BridgeError(std::string(messages::kSettingsHandle));
  }
}

// The operator pilot pairs contact handles from an allowlist, and only with the local switch on
// and an absolute allowlist path. The code relies on finishWithLine ending the process: nothing
// returns after it, and falling through from the access check would go on to write a pairing.
int runPilotCommand(const ProcessValues& process, Services& services) {
  const auto allowlist = value(process.args, flags::kAllowlistFile);
  if (process.fixture || !switchOn(switches::kLocalPilot) || !allowlist || allowlist->empty() ||
      (*allowlist)[0] != '/') {
    throw BridgeError(std::string(messages::kPilotRequired));
  }
  const Configuration c = Configuration::create(
      modes::kContact, allowlistHandles(readTrustedFile(*allowlist)), systemNow());

  if (present(process.args, flags::kPilotCheckAccess)) {
    // Opening the store is the whole check: its constructor throws when access fails, and
    // otherwise the line below reports success.
    ChatStore chat(homePath(services, kMessagesDatabase), c);
    finishWithLine(messages::kPilotAccessReady);
  }
  if (qx::support::pathExists(process.configURL)) {
    const Configuration existing = readConfiguration(process.configURL);
    existing.validate();
    // Only mode and handles are compared, so running the same allowlist again confirms the pairing
    // without a new key or an emptied ledger. Any difference is refused and the old files stay as
    // they are.
    if (existing.mode == modes::kContact && existing.handles == c.handles) {
      finishWithLine(messages::kPilotVerified);
    }
    throw BridgeError(std::string(messages::kPilotDiffers));
  }
  writePairing(process, services, c, false);
  finishWithLine(messages::kPilotConfigured);
}

// Serves the desktop app's revoke, check and setup requests, each ending in one answer or an
// exception. The state folder must be named and absolute, since process.directory would otherwise
// fall back to the default one. As with finishWithLine, answer must not return: revoke would run
// on into setup.
int runSettingsCommand(const ProcessValues& process, Services& services) {
  const auto stateDir = value(process.args, flags::kStateDir);
  if (process.fixture || !stateDir || stateDir->empty() || (*stateDir)[0] != '/') {
    throw BridgeError(std::string(messages::kSettingsFolder));
  }
  const std::optional<Configuration> existing = existingPairing(process.configURL);

  if (present(process.args, flags::kOwnRevoke)) {
    const bool stopped = ownRevoke(services.secrets, process.directory, kRevokeWaitSeconds);
    // ok stays true even when stopped is false, so the app has to read stopped to learn the
    // outcome.
    answer(Json{{"ok", true}, {"stopped", stopped}});
  }
  if (present(process.args, flags::kOwnCheck)) {
    // A pairing made in another mode counts as not set up here.
    if (!existing || existing->mode != modes::kOwn) {
      answer(Json{{"ok", false}, {"access", "not_set_up"}});
    }
    std::string access = "ready";
    try {
      ChatStore chat(homePath(services, kMessagesDatabase), *existing);
    } catch (const BridgeError& error) {
      // The cause is recognised by its wording. If the store's error sentence loses "Full Disk
      // Access", this case turns into "unsupported".
      access = error.description().find("Full Disk Access") != std::string::npos
                   ? "needs_full_disk_access"
                   : "unsupported";
    } catch (...) {
      access = "unsupported";
    }
    // ok says that a pairing exists; whether the database can be read is told by access alone.
    answer(Json{{"ok", true}, {"access", access}});
  }

  // --own-setup
  const std::string handle = setupHandle(readStandardInputLine(kMaxRequestLine));
  const Configuration c = Configuration::create(modes::kOwn, {handle}, systemNow());
  // A stop file means that an earlier revoke may be unfinished, so the pairing beside it is not
  // treated as current.
  const bool stopping =
      qx::support::pathExists(qx::support::joinPath(process.directory, state_files::kStop));
  if (existing && !stopping) {
    // Asking again for the same address succeeds and writes nothing; a different one must be
    // turned off first.
    if (existing->mode == modes::kOwn && existing->handles == c.handles) {
      answer(Json{{"ok", true}, {"existing", true}});
    }
    throw BridgeError(std::string(messages::kOtherAddress));
  }
  // A wait of 0 is passed here, not the 10 seconds of --own-revoke. If the old bridge is still
  // stopping, setup throws before it writes anything and can be tried again.
  if (stopping && !ownRevoke(services.secrets, process.directory, 0)) {
    throw BridgeError(std::string(messages::kStillStopping));
  }
  writePairing(process, services, c, true);
  answer(Json{{"ok", true}, {"existing", false}});
}

int runOnboarding(const ProcessValues& process, Services& services) {
  if (process.fixture) throw BridgeError(std::string(messages::kOnboardFixture));
  const std::string mode = value(process.args, flags::kMode).value_or(std::string(modes::kSelf));
  // Building the configuration before any window opens lets bad handles or a bad mode fail without
  // asking for consent.
  const Configuration c =
      Configuration::create(mode, values(process.args, flags::kHandle), systemNow());
  if (qx::support::pathExists(process.configURL))
    throw BridgeError(std::string(messages::kAlreadyPaired));

  services.surfaces.becomeAccessory();
  services.surfaces.activate();
  std::string informative = "Allowed handles (" + c.mode + " mode):\n";
  for (size_t i = 0; i < c.handles.size(); ++i) {
    // The line break goes before each handle but the first, so two handles a and b read "a\nb".
    informative += (i ? "\n" : "") + c.handles[i];
  }
  informative += messages::kConsentText;
  const auto pressed = services.surfaces.runModal(qx::platform::Alert{
      std::string(messages::kConsentQuestion),
      informative,
      "",
      {std::string(messages::kConsentEnable), std::string(messages::kConsentCancel)}});
  // Index 0 is the enable button, the first in the list above. Cancel and a dialog closed without
  // an answer both end here with status 0.
  if (pressed != std::optional<size_t>(0)) std::_Exit(0);  // nothing was written

  writePairing(process, services, c, false);
  // Settings opens only once the pairing is on disk, because the helper has to be restarted after
  // access is granted.
  services.surfaces.openFullDiskAccessSettings();
  finishWithLine(messages::kPaired);
}

}  // namespace zel::bridge::program
