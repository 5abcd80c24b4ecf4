/*
 * Runs a Python engine as a child process and exchanges JSON with it, one line out and one frame
 * back per request. relay() launches the engine when it is not yet started. launch() finds the
 * files with enginePaths(), completes context_ and has engineEnvironment() turn it into the
 * child's variables, then spawns with pipes on standard input and output. The child sees only that
 * built list, so a variable of the helper reaches it only if copied by name. Failures leave as
 * Refusal: unavailable when it cannot start, gone when the exchange breaks.
 */
#include "crew-helper/Engine.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "crew-helper/BundleKeys.hpp"
#include "crew-helper/Protocol.hpp"
#include "crew-helper/Refusal.hpp"
#include "support/Spawn.hpp"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace qx::helper {

namespace {

constexpr const char* kOn = "1";
constexpr const char* kOff = "0";

const char* onOff(bool on) { return on ? kOn : kOff; }

// The variables copied from the helper's own environment when present.
constexpr const char* kCopied[] = {"HOME", "PATH", "TMPDIR", "LANG", "LC_ALL", "USER", "LOGNAME"};

// The helper's own switches and values consulted.
constexpr const char* kOwnQualification = "QX_TEAM_QUALIFICATION";
constexpr const char* kOwnTelegramApiBase = "QX_TELEGRAM_API_BASE";
constexpr const char* kOwnLiveSteer = "QX_TEAM_LIVE_STEER";
constexpr const char* kOwnPassItOn = "QX_PASS_IT_ON";
constexpr const char* kOwnClaudeEdits = "QX_TEAM_CLAUDE_EDITS";
constexpr const char* kTmpDir = "TMPDIR";
// The original platform's temporary root; the qualification launcher's
// TMPDIR must lie under it.
constexpr std::string_view kQualificationTmpPrefix = "/private/tmp/";
constexpr const char* kQualificationSocketName = "team-launchd.sock";
constexpr const char* kAccountsFolder = "accounts";
constexpr const char* kIdentitySuffix = ":native-muse";

// These share one bundle flag and are written even when it is off, so the engine finds an explicit
// 0 for each.
constexpr const char* kAdvancedSwitches[] = {"QX_ORCHESTRATOR_WORKSPACE",
                                             "QX_ORCHESTRATOR_CHILD_ATTENTION",
                                             "QX_ORCHESTRATOR_CLOUD",
                                             "QX_ORCHESTRATOR_WRITE",
                                             "QX_ORCHESTRATOR_WORKSPACE_MEMORY",
                                             "QX_ORCHESTRATOR_ENDPOINT_RELIABILITY",
                                             "QX_ORCHESTRATOR_ROUTING",
                                             "QX_ORCHESTRATOR_HISTORY",
                                             "QX_ORCHESTRATOR_EMPIRICAL_ROUTING",
                                             "QX_ORCHESTRATOR_CONTENT_ARTIFACTS",
                                             "QX_ORCHESTRATOR_SANDBOX_PROBE"};

// Pairs a key of the bundle's local route with the variable that carries its value; a key missing
// there leaves its variable unset.
constexpr std::pair<const char*, const char*> kLocalRoute[] = {
    {"endpoint", "QX_ORCHESTRATOR_MODEL_URL"},
    {"model", "QX_ORCHESTRATOR_MODEL_ID"},
    {"modelDigest", "QX_ORCHESTRATOR_MODEL_SHA256"},
    {"modelSizeBytes", "QX_ORCHESTRATOR_MODEL_SIZE_BYTES"},
    {"memoryMb", "QX_ORCHESTRATOR_LOCAL_MODEL_MEMORY_MB"}};

// Builds the environment in order; setting a name again replaces its value
// in place, and a removed name is gone.
class Table {
 public:
  void set(const std::string& name, std::string value) {
    const auto found = find(name);
    if (found != entries_.end()) {
      found->second = std::move(value);
    } else {
      entries_.emplace_back(name, std::move(value));
    }
  }
  void remove(const std::string& name) {
    const auto found = find(name);
    if (found != entries_.end()) entries_.erase(found);
  }
  const std::string* get(const std::string& name) const {
    const auto found = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const auto& entry) { return entry.first == name; });
    return found == entries_.end() ? nullptr : &found->second;
  }
  // Moves the entries out, so this must be the last call on a table.
  std::vector<std::pair<std::string, std::string>> take() { return std::move(entries_); }

 private:
  std::vector<std::pair<std::string, std::string>>::iterator find(const std::string& name) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const auto& entry) { return entry.first == name; });
  }
  std::vector<std::pair<std::string, std::string>> entries_;
};

// ^http://127\.0\.0\.1:[0-9]{2,5}$
bool loopbackApiBase(std::string_view value) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (value.substr(0, kPrefix.size()) != kPrefix) return false;
  const std::string_view port = value.substr(kPrefix.size());
  // Only two to five digits may follow the prefix: 8081 passes, 8 is too short, and "8081/" fails
  // on the slash, so no path can be added.
  return port.size() >= 2 && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "A dictionary of strings to strings".
bool stringDictionary(const support::Json* value) {
  if (!value || !value->is_object()) return false;
  // An empty object passes too, since all_of is true for no items.
  return std::all_of(value->begin(), value->end(),
                     [](const auto& item) { return item.is_string(); });
}

std::string dropLastComponents(std::string path, int count) {
  // Trailing slashes are dropped before each cut: "/a/b/C.app/" with count 2 becomes "/a/b", then
  // "/a". At the top, or for a name without a slash, the result is "/" and stays there.
  while (count-- > 0) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    path = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  }
  return path;
}

}  // namespace

EnginePaths enginePaths(const std::string& bundle) {
  using support::joinPath;
  EnginePaths paths;
  paths.resources = joinPath(bundle, "Contents/Resources");
  // The interpreter lies outside the bundle, two levels up: for /opt/A/Contents/Helpers/B.app it
  // is looked for under /opt/A/Contents/Resources. The script and packages come from the bundle's
  // own resources.
  paths.interpreter =
      joinPath(dropLastComponents(bundle, 2), "Resources/orchestrator-python/bin/python3.11");
  paths.script = joinPath(paths.resources, "engine/team_engine.py");
  paths.packagePath = joinPath(paths.resources, "engine");
  paths.nodeDirectory = joinPath(paths.resources, "orchestrator-node");
  paths.messagesBridge =
      joinPath(bundle, "Contents/Helpers/Zel Messages.app/Contents/MacOS/ZelIMessageBridge");
  return paths;
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  // stat follows links, so a linked interpreter is accepted. The regular-file test is needed
  // because access with X_OK also succeeds on a directory that may be searched.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::map<std::string, std::string> currentEnvironment() {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals == nullptr) continue;
    // Splits at the first equals sign, so "A=b=c" gives A the value "b=c". emplace keeps the first
    // entry when a name occurs twice.
    variables.emplace(std::string(static_cast<const char*>(*entry), equals),
                      std::string(equals + 1));
  }
  return variables;
}

std::vector<std::pair<std::string, std::string>> engineEnvironment(const EngineContext& context,
                                                                   const EnginePaths& paths) {
  const support::Json& information = context.information;
  const Session& session = context.session;
  const auto own = [&](const char* name) -> const std::string* {
    const auto found = context.own.find(name);
    return found == context.own.end() ? nullptr : &found->second;
  };
  const auto ownIsOne = [&](const char* name) {
    const std::string* value = own(name);
    // Only the exact text "1" switches something on; "true" or "01" counts as off.
    return value && *value == kOn;
  };
  Table table;

  for (const char* name : kCopied) {
    // A variable the helper lacks is left out, not set to an empty value, which programs may treat
    // differently.
    if (const std::string* value = own(name)) table.set(name, *value);
  }
  table.set("PYTHONPATH", paths.packagePath);
  // Keeps the user's own site-packages out of the engine's imports and stops Python from writing
  // .pyc files. As variables, these also reach Python processes that inherit the engine's
  // environment, which the -s and -B arguments do not.
  table.set("PYTHONNOUSERSITE", kOn);
  table.set("PYTHONDONTWRITEBYTECODE", kOn);
  table.set("QX_TEAM_HELPER", kOn);
  table.set("QX_TEAM_DATA", session.dataDir);
  table.set("QX_TEAM_GENERATION", std::to_string(session.generation));
  table.set("QX_TEAM_INSTANCE", session.instanceId);
  table.set("QX_TEAM_OWNED_REGISTRY", session.ownedRegistry);
  if (isTrue(information, info::kQualificationBridge) && ownIsOne(kOwnQualification)) {
    const std::string* tmp = own(kTmpDir);
    // Once qualification is asked for, a missing or misplaced TMPDIR refuses the launch instead of
    // continuing without the socket.
    if (!tmp || tmp->substr(0, kQualificationTmpPrefix.size()) != kQualificationTmpPrefix) {
      throw Refusal(reason::kEngineUnavailable);
    }
    table.set("QX_TEAM_QUALIFICATION_SOCKET", support::joinPath(*tmp, kQualificationSocketName));
  }
  // A pid alone can be reused after its process exits, so the start time goes along to tell the
  // two apart. ROOT is this helper, APP the session's parent process.
  table.set("QX_TEAM_ROOT_PID", std::to_string(context.helper.pid));
  table.set("QX_TEAM_ROOT_START_SEC", std::to_string(context.helper.startSec));
  table.set("QX_TEAM_ROOT_START_USEC", std::to_string(context.helper.startUsec));
  table.set("QX_TEAM_APP_PID", std::to_string(session.parentPid));
  table.set("QX_TEAM_APP_START_SEC", std::to_string(session.parentStartSec));
  table.set("QX_TEAM_APP_START_USEC", std::to_string(session.parentStartUsec));
  for (const char* name : {"QX_ORCHESTRATOR", "QX_ORCHESTRATOR_SIMPLE",
                           "QX_ORCHESTRATOR_SIMPLE_LIVE", "QX_ORCHESTRATOR_CONNECTIONS"}) {
    table.set(name, kOn);
  }

  // Each switch builds on the one before: messages need chat, and chat needs telegram. If the
  // telegram flag is off while the chat flag is on, all of them are still written as 0.
  const bool telegram = isTrue(information, info::kTelegram) &&
                        isIntegerOne(information, info::kTelegramNavigationVersion);
  table.set("QX_ORCHESTRATOR_TELEGRAM", onOff(telegram));
  table.set("QX_TEAM_TELEGRAM_RELAY", onOff(telegram && isTrue(information, info::kTelegramRelay)));
  const bool chat = telegram && isTrue(information, info::kZelChat);
  table.set("QX_ZEL_CHAT", onOff(chat));
  const bool messages =
      chat && isTrue(information, info::kZelIMessage) && context.messagesBridgeExecutable;
  table.set("QX_ZEL_IMESSAGE", onOff(messages));
  if (messages) {
    table.set("QX_ZEL_IMESSAGE_BRIDGE", paths.messagesBridge);
  } else {
    table.remove("QX_ZEL_IMESSAGE_BRIDGE");
  }
  table.set("QX_ZEL_BOX_CHAT", onOff(chat && isTrue(information, info::kZelBoxChat)));
  // Replaces the API address only when chat and the rehearsal flag are on and the value is a
  // loopback address; otherwise the variable is absent and the helper's own setting goes no
  // further.
  if (const std::string* base = own(kOwnTelegramApiBase);
      base && chat && isTrue(information, info::kTelegramRehearsal) && loopbackApiBase(*base)) {
    table.set("QX_TELEGRAM_API_BASE", *base);
  }
  table.set("QX_TEAM_ROUTE_OVERRIDE", onOff(isTrue(information, info::kRouteOverrides)));
  // Present only when on, unlike its neighbours, which are written as 0 when off.
  if (ownIsOne(kOwnLiveSteer)) table.set("QX_TEAM_LIVE_STEER", kOn);
  table.set("QX_PASS_IT_ON", onOff(ownIsOne(kOwnPassItOn)));
  if (ownIsOne(kOwnClaudeEdits) && isTrue(information, info::kClaudeEdits)) {
    table.set("QX_TEAM_CLAUDE_EDITS", kOn);
  }

  const bool accounts = isTrue(information, info::kAccounts);
  const bool cliOnly = isTrue(information, info::kAccountsCliOnly);
  table.set("QX_TEAM_ACCOUNTS", onOff(accounts));
  // With accounts and CLI-only both on, browser sessions are 0 and the node directory below is
  // left out. The CLI-only flag itself is passed on even when accounts are off.
  table.set("QX_ORCHESTRATOR_BROWSER_SESSIONS", onOff(accounts && !cliOnly));
  table.set("QX_TEAM_ACCOUNTS_CLI_ONLY", onOff(cliOnly));
  table.set("QX_ORCHESTRATOR_DESKTOP_HANDOFF", onOff(context.desktopCapability));
  table.set("QX_ORCHESTRATOR_NATIVE_MUSE", kOn);
  table.set("QX_AX_IDENTITY", helperIdentifier() + kIdentitySuffix);
  // The socket path and its token are given as a pair, since the bridge refuses a request without
  // the token. Without a bridge neither variable exists.
  if (context.desktopBridge) {
    table.set("QX_NATIVE_MUSE_SOCKET", context.desktopBridge->path);
    table.set("QX_NATIVE_MUSE_TOKEN", context.desktopBridge->token);
  }
  table.set("QX_ORCHESTRATOR_ACCOUNTS_ROOT", support::joinPath(session.dataDir, kAccountsFolder));
  if (accounts && !cliOnly) table.set("QX_ORCHESTRATOR_NODE", paths.nodeDirectory);

  const bool advanced = isTrue(information, info::kAdvanced);
  table.set("QX_TEAM_ADVANCED", onOff(advanced));
  table.set("QX_ORCHESTRATOR_ACCOUNTS", onOff(accounts && advanced));
  for (const char* name : kAdvancedSwitches) table.set(name, onOff(advanced));
  const bool routing = isTrue(information, info::kRouting);
  table.set("QX_TEAM_ROUTING", onOff(routing));
  table.set("QX_TEAM_ACCOUNT_ROUTER", onOff(isTrue(information, info::kAccountRouter)));
  const support::Json* localRoute = infoValue(information, info::kLocalRoute);
  // A single value that is not a string discards the whole route. That check is what lets
  // get<std::string>() below run without a type error.
  if (routing && stringDictionary(localRoute)) {
    table.set("QX_ORCHESTRATOR_LOCAL_MODEL", kOn);
    for (const auto& [key, name] : kLocalRoute) {
      const auto value = localRoute->find(key);
      if (value != localRoute->end()) table.set(name, value->get<std::string>());
    }
  }
  // The dereference relies on the telegram switch having been set above in every case; moving this
  // line ahead of it would dereference null.
  table.set("QX_ORCHESTRATOR_SCHEDULER", *table.get("QX_ORCHESTRATOR_TELEGRAM"));
  // Here the "app" is the helper itself, whereas QX_TEAM_APP_PID above holds the session's parent.
  table.set("QX_ORCHESTRATOR_APP_PID", std::to_string(context.helper.pid));
  return table.take();
}

Engine::Engine(std::optional<std::string> bundle, EngineContext context)
    : bundle_(std::move(bundle)), context_(std::move(context)) {}

void Engine::launch() {
  if (!bundle_) throw Refusal(reason::kEngineUnavailable);
  const EnginePaths paths = enginePaths(*bundle_);
  if (!isExecutableFile(paths.interpreter)) throw Refusal(reason::kEngineUnavailable);

  const auto self = liveProcess(::getpid());
  if (!self) throw Refusal(reason::kEngineUnavailable);
  // Both fields must be filled in before engineEnvironment() runs, because it reads them from
  // context_.
  context_.helper = self->identity;
  context_.messagesBridgeExecutable = isExecutableFile(paths.messagesBridge);
  std::vector<std::string> environment;
  for (auto& [name, value] : engineEnvironment(context_, paths)) {
    environment.push_back(name + "=" + value);
  }
  std::vector<std::string> arguments{paths.interpreter,
                                     "-B",
                                     "-s",
                                     paths.script,
                                     "--data",
                                     context_.session.dataDir,
                                     "--generation",
                                     std::to_string(context_.session.generation)};

  using namespace support::spawn;
  try {
    // Only the helper's ends move into members; the child's ends stay in these local pipes and go
    // with them. If the helper kept the write end of `out`, it would never see end of file when
    // the engine exits.
    Pipe in = Pipe::make();
    Pipe out = Pipe::make();
    SpawnActions actions;
    actions.dup(in.read.get(), STDIN_FILENO);
    actions.dup(out.write.get(), STDOUT_FILENO);
    actions.openNull(STDERR_FILENO, O_WRONLY);
    // Sets the directory for the child alone; a chdir here would move every thread of the helper.
    if (::posix_spawn_file_actions_addchdir_np(actions.get(), paths.resources.c_str()) != 0) {
      throw Refusal(reason::kEngineUnavailable);
    }
    SpawnAttributes attributes;
    // The arrays only point at text, so `arguments` and `environment` must stay alive and
    // unchanged until posix_spawn returns.
    std::vector<char*> argv = pointers(arguments);
    std::vector<char*> envp = pointers(environment);
    pid_t pid = -1;
    if (::posix_spawn(&pid, paths.interpreter.c_str(), actions.get(), attributes.get(), argv.data(),
                      envp.data()) != 0) {
      throw Refusal(reason::kEngineUnavailable);
    }
    // Members are assigned only after the spawn has succeeded, so a failed launch leaves no
    // half-made connection behind.
    pid_ = pid;
    input_ = std::move(in.write);
    outputFd_ = std::move(out.read);
    // Frames gets the bare descriptor, so outputFd_ has to stay open for as long as output_ is
    // used.
    output_ = std::make_unique<Frames>(outputFd_.get());
  } catch (const std::system_error&) {
    throw Refusal(reason::kEngineUnavailable);
  }
}

support::Json Engine::relay(const support::Json& request) {
  if (!started()) launch();
  if (!input_ || !output_) throw Refusal(reason::kEngineUnavailable);
  std::string line;
  try {
    // dump() throws on a string that is not valid UTF-8. It runs before any write, so the engine
    // never receives part of such a request.
    line = request.dump();
  } catch (const support::Json::exception&) {
    throw Refusal(reason::kInvalidFrame);
  }
  // The newline ends the frame. Without indentation dump() writes line breaks inside strings as
  // escapes, so this is the only raw one.
  line.push_back('\n');
  try {
    const support::spawn::PipeSignalGuard noPipeSignal;  // an engine gone is an error, not a signal
    support::writeAll(input_.get(), line);
  } catch (const std::system_error&) {
    throw Refusal(reason::kEngineGone);
  }
  // The next frame is taken as the answer, with no identifier compared. Calls must therefore not
  // overlap, or one would read the other's reply.
  const auto frame = output_->read(kMaximumResponse);
  if (!frame) throw Refusal(reason::kEngineGone);
  return object(*frame);
}

}  // namespace qx::helper
