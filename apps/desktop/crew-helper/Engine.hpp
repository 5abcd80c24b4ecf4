#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crew-helper/Frames.hpp"
#include "crew-helper/OwnedRegistry.hpp"
#include "crew-helper/Session.hpp"
#include "support/Files.hpp"
#include "support/Json.hpp"

// The team engine: an outside Python program in the application bundle that
// the helper starts on the first request it relays, with a fixed command
// line and an environment built from scratch, and that answers one JSON line
// per request line.
namespace qx::helper {

// Where the engine and its companions live, from the helper bundle B.
struct EnginePaths {
  std::string resources;      // B/Contents/Resources
  std::string interpreter;    // B/../../Resources/orchestrator-python/bin/python3.11
  std::string script;         // resources/engine/team_engine.py
  std::string packagePath;    // resources/engine
  std::string nodeDirectory;  // resources/orchestrator-node
  std::string
      messagesBridge;  // B/Contents/Helpers/Zel Messages.app/Contents/MacOS/ZelIMessageBridge
};
EnginePaths enginePaths(const std::string& bundle);

// The desktop bridge socket the engine may use.
struct DesktopBridgeAddress {
  std::string path;
  std::string token;
};

// Everything the engine's environment is built from.
struct EngineContext {
  Session session;                         // with the desktop app's start time
  support::Json information;               // the helper's bundle dictionary
  std::map<std::string, std::string> own;  // the helper's own environment
  bool desktopCapability = false;
  std::optional<DesktopBridgeAddress> desktopBridge;
  ProcessIdentity helper;                 // this process as qx_team_process reports it
  bool messagesBridgeExecutable = false;  // the Messages bridge program is an executable file
};

// The engine's complete environment, in the order it is built, as
// (name, value) pairs. Throws Refusal when the qualification socket is asked
// for without a suitable TMPDIR.
std::vector<std::pair<std::string, std::string>> engineEnvironment(const EngineContext& context,
                                                                   const EnginePaths& paths);

// Whether `path` names an executable regular file (links followed).
bool isExecutableFile(const std::string& path);

// The environment of this process as a map.
std::map<std::string, std::string> currentEnvironment();

// The engine channel: started on the first relay, never restarted. One
// thread relays; requests and answers alternate strictly.
class Engine {
 public:
  // `bundle`: the helper bundle directory (nothing when the helper does not
  // run from one: every relay then fails). `context` is completed with this
  // process's identity at launch.
  Engine(std::optional<std::string> bundle, EngineContext context);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Sends `request` as one compact JSON line and returns the engine's answer
  // object. Throws Refusal when the engine cannot be started, its input is
  // closed, its output ends, or its answer is too long or not a JSON object.
  support::Json relay(const support::Json& request);

 private:
  void launch();

  std::optional<std::string> bundle_;
  EngineContext context_;
  pid_t pid_ = -1;
  support::UniqueFd input_;
  support::UniqueFd outputFd_;
  std::unique_ptr<Frames> output_;
};

}  // namespace qx::helper
