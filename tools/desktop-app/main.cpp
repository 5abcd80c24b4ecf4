// Zel: the stand-in desktop app. It is what crew-helper expects as its
// parent: a signed program at <bundle>/Contents/MacOS/Zel.
//
//   Zel run-helper [HELPER]  starts HELPER (default: the helper in this
//                            bundle) as its direct child with standard input,
//                            output and environment unchanged, waits, and
//                            exits with the helper's status (128 + the signal
//                            number when a signal ended it)
//   Zel demo                 plays the desktop app's side end to end
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "crew-helper/Consent.hpp"
#include "crew-helper/Helper.hpp"
#include "platform/linux/LinuxBundle.hpp"
#include "support/Child.hpp"
#include "support/Crypto.hpp"
#include "support/Files.hpp"
#include "support/Json.hpp"

// POSIX leaves this declaration to the program. runHelper passes it to posix_spawn, which gives
// the child the environment unchanged.
extern char** environ;

namespace {

using qx::support::Json;

// Appended to the bundle path as plain text, hence the leading slash.
constexpr const char* kHelperInBundle =
    "/Contents/Helpers/crew-helper.app/Contents/MacOS/crew-helper";
// The consent file, the handshake and every request envelope of the demo carry this one value, so
// that they agree with each other.
constexpr uint64_t kDemoGeneration = 7;

int usage() {
  std::cerr << "usage: Zel run-helper [HELPER] | Zel demo\n";
  return 2;
}

// Gives an empty string when the program doesn't run from a bundle; both callers test for that
// before they start anything.
std::string ownHelper() {
  const qx::platform::LinuxBundle bundle;
  if (!bundle.path()) return "";
  return *bundle.path() + kHelperInBundle;
}

// Turns a raw wait status into an exit status as shells do: an exit with 3 gives 3, an end by
// signal 9 gives 128 + 9 = 137.
int statusOf(int wait) {
  if (WIFEXITED(wait)) return WEXITSTATUS(wait);
  if (WIFSIGNALED(wait)) return 128 + WTERMSIG(wait);
  return 1;
}

// Starts `helper` as a direct child that inherits everything, waits for it.
int runHelper(const std::string& helper) {
  // The argument list holds the program's path and the null pointer that must end it. The cast is
  // there because posix_spawn takes non-const pointers.
  std::vector<char*> argv{const_cast<char*>(helper.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself and doesn't promise to set errno, so the message
  // is made from the result.
  if (const int error = ::posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv.data(), environ);
      error != 0) {
    std::cerr << "Zel: cannot start " << helper << ": " << std::strerror(error) << "\n";
    return 127;
  }
  int wait = 0;
  // A signal can interrupt the wait while the helper still runs. Without the retry its exit status
  // would be lost.
  while (::waitpid(pid, &wait, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return statusOf(wait);
}

// Each byte becomes two digits, so hex(32) is 64 characters long.
std::string hex(size_t bytes) {
  const auto random = qx::support::randomBytes(bytes);
  return qx::support::hexLower(random.data(), random.size());
}

void show(const char* arrow, const std::string& line) { std::cout << arrow << " " << line << "\n"; }

// One request envelope out, one response envelope back.
Json ask(qx::support::Child& helper, const std::string& token, const std::string& id,
         const Json& request) {
  const Json envelope{{"protocolVersion", 1},
                      {"token", token},
                      {"requestId", id},
                      {"generation", kDemoGeneration},
                      {"request", request}};
  // Prints the inner request only, which keeps the token in the envelope off the screen.
  show("->", qx::support::writeJson(request));
  helper.send(qx::support::writeJson(envelope));
  const auto answer = helper.receive();
  // The exception unwinds through demo, which removes the work directory, and main turns it into
  // status 1.
  if (!answer) throw std::runtime_error("the helper did not answer");
  return qx::support::parseJson(*answer);
}

int demo() {
  const std::string helperPath = ownHelper();
  if (helperPath.empty()) {
    std::cerr << "Zel: demo must run from the Zel.app bundle\n";
    return 1;
  }
  // mkdtemp overwrites the six X in place, so the name must be a writable string and is the real
  // path only after the call.
  std::string work = "/tmp/zel-demo-XXXXXX";
  if (::mkdtemp(work.data()) == nullptr) return 1;
  // Declared before any helper starts, so it is destroyed last on every later return or exception.
  // The error_code overload keeps remove_all from throwing file system errors out of the
  // destructor.
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } cleanup{work};

  const std::string dataDir = work + "/data";
  qx::support::createDirectories(dataDir, 0700);
  const Json consentFile{{"schemaVersion", 1},
                         {"enabled", true},
                         {"authorizationGeneration", kDemoGeneration},
                         {"desktopControl", true}};
  // Written before the helper starts, so the consent is already in the data directory that the
  // handshake names.
  qx::support::atomicWrite(qx::support::joinPath(dataDir, qx::helper::kConsentFileName),
                           qx::support::writeJson(consentFile), 0600, false);
  std::cout << "data directory " << dataDir << " with " << qx::helper::kConsentFileName << ": "
            << qx::support::writeJson(consentFile) << "\n";

  int status = 1;
  {
    // The enclosing block ends this child's lifetime before the unsigned copy is started.
    qx::support::Child helper(helperPath, {});
    const std::string token = hex(32);
    // Goes out ahead of any request and sets the token and generation that ask repeats in each
    // envelope. parentPid is this process, because the helper is its direct child.
    const Json handshake{{"protocolVersion", 1},
                         {"token", token},
                         {"generation", kDemoGeneration},
                         {"dataDir", dataDir},
                         {"ownedRegistry", dataDir + "/owned-processes.jsonl"},
                         {"instanceId", hex(16)},
                         {"parentPid", static_cast<int32_t>(::getpid())}};
    std::cout << "started the signed helper " << helperPath << " (pid " << helper.pid() << ")\n";
    show("->", "handshake (token " + token.substr(0, 8) + "…, generation " +
                   std::to_string(kDemoGeneration) + ")");
    helper.send(qx::support::writeJson(handshake));
    const auto ready = helper.receive();
    if (!ready) {
      std::cerr << "Zel: the helper ended without a ready frame\n";
      return 1;
    }
    Json readyFrame = qx::support::parseJson(*ready);
    // Shortens the token in the parsed copy before it is printed; the requests below still use the
    // full one.
    readyFrame["token"] = token.substr(0, 8) + "…";
    show("<-", qx::support::writeJson(readyFrame));

    std::cout << "\nA request the helper relays to the team engine (started now):\n";
    Json answer = ask(helper, token, "demo-1",
                      Json{{"operation", "team.ask"}, {"text", "hello from the desktop app"}});
    show("<-", qx::support::writeJson(answer));

    std::cout << "\nThe engine's environment, built from scratch by the helper (its switches):\n";
    answer = ask(helper, token, "demo-2", Json{{"operation", "team.ask"}, {"op", "env"}});
    // A reference into `answer`, so it must not be used after the next ask assigns to that
    // variable.
    const Json& env = answer["result"]["env"];
    for (const auto& [name, value] : env.items()) {
      // rfind with position 0 can match only at the start, which makes it a prefix test. A name
      // such as QX_A_TOKEN has the prefix but is skipped, so its value isn't printed.
      const bool switchLike = name.rfind("QX_", 0) == 0 && name.find("TOKEN") == std::string::npos;
      if (switchLike) std::cout << "   " << name << "=" << value.get<std::string>() << "\n";
    }
    std::cout << "   (" << env.size()
              << " variables in all; nothing else of the helper's environment)\n";

    std::cout << "\nDesktop control status, answered by the helper itself:\n";
    answer = ask(helper, token, "demo-3", Json{{"operation", "desktopControlStatus"}});
    show("<-", qx::support::writeJson(answer));

    std::cout << "\nThe desktop app closes its pipe; the helper stops.\n";
    // Must come before the wait: the helper stops when its input closes, and waiting first could
    // block for good.
    helper.closeInput();
    status = statusOf(helper.wait());
    std::cout << "helper exited with status " << status << "\n";
  }

  // A copy of this program without its signature is not the desktop app.
  const std::string copy = work + "/Zel";
  // copy_file follows the link to the running executable and copies its contents. Only that file
  // is copied, so a signature kept beside it stays behind.
  std::filesystem::copy_file("/proc/self/exe", copy);
  ::chmod(copy.c_str(), 0755);
  std::cout << "\nAn unsigned copy of the desktop app starts the same helper:\n";
  // The helper's path is passed because the copy lies outside the bundle and ownHelper would find
  // none. The copy becomes the helper's parent, and the helper's status comes back through its
  // runHelper.
  qx::support::Child unsigned_(copy, {"run-helper", helperPath});
  unsigned_.closeInput();
  const int refused = statusOf(unsigned_.wait());
  std::cout << "helper exited with status " << refused
            << (refused == qx::helper::kVerificationFailed ? " (parent not verified)" : "") << "\n";
  // The demo succeeds only if the signed run ended with 0 and the unsigned one was refused for its
  // parent; any other failure of the second helper counts as a failed demo.
  return status == 0 && refused == qx::helper::kVerificationFailed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "run-helper" && argc <= 3) {
    // A path on the command line wins over the helper in the bundle, and is then the only way to
    // run from outside one.
    const std::string helper = argc == 3 ? argv[2] : ownHelper();
    if (helper.empty()) {
      std::cerr << "Zel: no helper given and not running from the Zel.app bundle\n";
      return 2;
    }
    return runHelper(helper);
  }
  if (command == "demo" && argc == 2) {
    try {
      return demo();
    } catch (const std::exception& error) {
      std::cerr << "Zel: demo failed: " << error.what() << "\n";
      return 1;
    }
  }
  return usage();
}
