#pragma once

// Drives the real programs of the bundle tree: the stand-in desktop app
// (Zel), the helper and the stand-in engine, from copies of the tree that a
// test may change and re-sign.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crew-helper/Consent.hpp"
#include "crew-helper/Protocol.hpp"
#include "platform/linux/LinuxBundle.hpp"
#include "support/Child.hpp"
#include "support/Files.hpp"
#include "support/Json.hpp"
#include "support/Process.hpp"
#include "support/testing/TempDir.hpp"

extern char** environ;

namespace qx::helper::testing {

using support::Json;

inline constexpr const char* kAppBundle = QX_APP_BUNDLE;
inline constexpr const char* kHelperInApp = "/Contents/Helpers/crew-helper.app";
inline constexpr const char* kMessagesInHelper = "/Contents/Helpers/Zel Messages.app";
inline constexpr uint64_t kGeneration = 7;

inline std::string zelIn(const std::string& app) { return app + "/Contents/MacOS/Zel"; }
inline std::string helperIn(const std::string& app) {
  return app + kHelperInApp + "/Contents/MacOS/crew-helper";
}

// Signs `executable` with qx-codesign (the build's identity unless given).
inline void sign(
    const std::string& executable, const std::string& identifier,
    const std::optional<std::pair<std::string, std::string>>& identity = std::nullopt) {
  support::ProcessOptions options;
  options.path = QX_CODESIGN;
  options.args = {"sign", "--identifier", identifier};
  if (identity)
    options.args.insert(options.args.end(), {"--cert", identity->first, "--key", identity->second});
  options.args.push_back(executable);
  const auto result = support::runProcess(options);
  ASSERT_TRUE(result.exited && result.status == 0) << result.err;
}

// A property list in XML from a JSON object (booleans, integers, strings,
// nested objects), as the build writes bundle dictionaries.
inline void appendPlistValue(std::string& out, const Json& value) {
  if (value.is_boolean()) {
    out += value.get<bool>() ? "<true/>" : "<false/>";
  } else if (value.is_number_integer()) {
    out += "<integer>" + std::to_string(value.get<int64_t>()) + "</integer>";
  } else if (value.is_string()) {
    out += "<string>" + value.get<std::string>() + "</string>";
  } else if (value.is_object()) {
    out += "<dict>";
    for (const auto& [key, item] : value.items()) {
      out += "<key>" + key + "</key>";
      appendPlistValue(out, item);
    }
    out += "</dict>";
  }
}
inline std::string plistXml(const Json& dictionary) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
  appendPlistValue(out, dictionary);
  return out + "</plist>\n";
}

// A copy of the whole bundle tree in a private directory.
class BundleCopy {
 public:
  BundleCopy() {
    std::filesystem::copy(
        kAppBundle, app_,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  }
  const std::string& app() const { return app_; }
  std::string zel() const { return zelIn(app_); }
  std::string helper() const { return helperIn(app_); }
  std::string helperBundle() const { return app_ + kHelperInApp; }

  // Changes the helper's Info.plist and signs the helper again.
  void editHelperInformation(const std::function<void(Json&)>& edit) {
    const std::string path = helperBundle() + "/Contents/Info.plist";
    Json information = *platform::propertyListToJson(support::testing::readFile(path));
    edit(information);
    support::testing::writeFile(path, plistXml(information));
    sign(helper(), helperIdentifier());
  }

 private:
  support::testing::TempDir dir_{"zel-bundle"};
  std::string app_ = dir_.file("Zel.app");
};

// The desktop app's data directory with its consent file.
class DataDir {
 public:
  DataDir() { grant(); }
  const std::string& path() const { return path_; }
  std::string consentFile() const { return support::joinPath(path_, kConsentFileName); }
  std::string registry() const { return support::joinPath(path_, "owned.jsonl"); }

  void grant(uint64_t generation = kGeneration, bool desktopControl = true) {
    Json file{{"schemaVersion", 1}, {"enabled", true}, {"authorizationGeneration", generation}};
    if (desktopControl) file["desktopControl"] = true;
    write(support::writeJson(file));
  }
  void write(const std::string& text, mode_t mode = 0600) {
    support::atomicWrite(consentFile(), text, mode, false);
  }

 private:
  support::testing::TempDir dir_{"zel-data"};
  std::string path_ = dir_.path();
};

inline const std::string kToken(64, 'a');

inline Json handshake(const DataDir& data, int32_t parentPid) {
  return Json{{"protocolVersion", 1},
              {"token", kToken},
              {"generation", kGeneration},
              {"dataDir", data.path()},
              {"ownedRegistry", data.registry()},
              {"instanceId", std::string(32, 'b')},
              {"parentPid", parentPid}};
}

inline std::string envelope(const Json& request, const std::string& id = "r1") {
  return support::writeJson(Json{{"protocolVersion", 1},
                                 {"token", kToken},
                                 {"requestId", id},
                                 {"generation", kGeneration},
                                 {"request", request}});
}

// `Zel run-helper` with pipes on the helper's standard input and output: the
// test speaks as the desktop app, Zel is the helper's parent.
class Session {
 public:
  explicit Session(const std::string& zel, std::vector<std::string> args = {"run-helper"},
                   std::optional<std::vector<std::string>> environment = std::nullopt)
      : child_(zel, args, environment) {}

  int32_t parentPid() const { return child_.pid(); }
  void send(const std::string& line) { child_.send(line); }
  std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return child_.receive(timeout);
  }
  std::optional<Json> ask(const Json& request, const std::string& id = "r1") {
    send(envelope(request, id));
    const auto line = receive();
    if (!line) return std::nullopt;
    return support::parseJson(*line);
  }
  // Starts serving: handshake, then the ready frame.
  std::optional<Json> start(const DataDir& data) {
    send(support::writeJson(handshake(data, parentPid())));
    const auto ready = receive();
    if (!ready) return std::nullopt;
    return support::parseJson(*ready);
  }
  // The helper's exit status as Zel reports it.
  int status() {
    const int wait = child_.wait();
    return WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
  }
  void closeInput() { child_.closeInput(); }
  support::Child& child() { return child_; }

 private:
  support::Child child_;
};

struct GuardedRun {
  int status = -1;
  std::string unread;  // what was left in the helper's standard input
  std::string output;  // everything it wrote
};

// Runs `program args` with a pipe on standard input that already holds
// `input` and that this process keeps open, so whatever the program did not
// read is still there afterwards.
inline GuardedRun runGuarded(const std::string& program, const std::vector<std::string>& args,
                             const std::string& input) {
  GuardedRun run;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return run;
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> strings{program};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (error == 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, n);
    int wait = 0;
    ::waitpid(pid, &wait, 0);
    run.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
  }
  ::close(in[1]);
  ::fcntl(in[0], F_SETFL, O_NONBLOCK);
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(in[0], buffer, sizeof buffer)) > 0) run.unread.append(buffer, n);
  ::close(in[0]);
  ::close(out[0]);
  return run;
}

}  // namespace qx::helper::testing
