// The desktop bridge socket of the real helper, asked by the stand-in engine
// (a descendant), by this test process (same user, outside the tree) and by
// processes the owned-process registry names.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "ChildProcesses.hpp"
#include "HelperHarness.hpp"
#include "RegistryLine.hpp"
#include "SocketClient.hpp"

namespace qx::helper::testing {
namespace {

const std::string kUnauthorized = R"({"error":"unauthorized","ok":false})";

class DesktopBridgeProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // Starts a served helper and learns its socket from the engine.
  void start() {
    session_ = std::make_unique<Session>(zelIn(kAppBundle));
    ASSERT_TRUE(session_->start(data_));
    const auto env = session_->ask(Json{{"operation", "team.ask"}, {"op", "env"}});
    ASSERT_TRUE(env);
    env_ = (*env)["result"]["env"];
    ASSERT_TRUE(env_.contains("QX_NATIVE_MUSE_SOCKET"));
    socket_ = env_["QX_NATIVE_MUSE_SOCKET"].get<std::string>();
    token_ = env_["QX_NATIVE_MUSE_TOKEN"].get<std::string>();
    helper_.pid = std::stoi(env_["QX_TEAM_ROOT_PID"].get<std::string>());
    helper_.startSec = std::stoull(env_["QX_TEAM_ROOT_START_SEC"].get<std::string>());
    helper_.startUsec = std::stoull(env_["QX_TEAM_ROOT_START_USEC"].get<std::string>());
  }

  // What the engine's own connection is answered.
  std::string fromEngine(Json native) {
    native["operation"] = "team.ask";
    native["op"] = "native";
    const auto answer = session_->ask(native);
    if (!answer) return "<helper ended>";
    return (*answer)["result"]["native"].get<std::string>();
  }

  std::string payload(const Json& request) const {
    return support::writeJson(Json{{"token", token_}, {"request", request}});
  }

  DataDir data_;
  std::unique_ptr<Session> session_;
  Json env_;
  std::string socket_, token_;
  ProcessIdentity helper_;
};

TEST_F(DesktopBridgeProgramTest, TheEngineIsTrustedWithoutABundle) {
  start();
  const std::string reply = fromEngine(Json{{"request", {{"cmd", "trusted"}}}});
  EXPECT_EQ(reply, support::parseJson(reply).dump()) << "compact, no line feed";
  EXPECT_EQ(support::parseJson(reply), (Json{{"ok", true},
                                             {"trusted", false},
                                             {"pid", helper_.pid},
                                             {"backend", "signed-app-native"}}));
  struct stat info {};
  ASSERT_EQ(::lstat(socket_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const std::string directory = std::filesystem::path(socket_).parent_path();
  ASSERT_EQ(::lstat(directory.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(directory.rfind(
                "/tmp/qx-team-" + std::to_string(helper_.pid) + "-" + token_.substr(0, 16), 0),
            0u);

  // The road goes on to the dispatcher, which answers for this desktop.
  EXPECT_EQ(fromEngine(Json{{"request", {{"cmd", "press"}, {"bundle", "com.meta.endo"}}}}),
            R"({"error":"needs_permission","ok":false})");
  EXPECT_EQ(fromEngine(Json{{"request", {{"cmd", "explode"}}}}),
            R"({"error":"unsupported_native_command","ok":false})");
  EXPECT_EQ(fromEngine(Json{{"request", {{"cmd", "press"}, {"bundle", "com.example"}}}}),
            R"({"error":"unsupported_bundle","ok":false})");
  EXPECT_EQ(fromEngine(Json{{"request", {{"cmd", "trusted"}}}, {"token", std::string(64, '0')}}),
            kUnauthorized);

  // The request limit, and a client that never half-closes.
  EXPECT_NE(fromEngine(Json{{"request", {{"cmd", "trusted"}}}, {"padTo", 262144}}), kUnauthorized);
  EXPECT_EQ(fromEngine(Json{{"request", {{"cmd", "trusted"}}}, {"padTo", 262145}}), kUnauthorized);
  EXPECT_EQ(fromEngine(Json{{"request", {{"cmd", "trusted"}}}, {"keepOpen", true}}), "");

  session_->closeInput();
  EXPECT_EQ(session_->status(), 0);
  EXPECT_FALSE(std::filesystem::exists(directory)) << "the stop sequence removes the socket";
}

TEST_F(DesktopBridgeProgramTest, DesktopControlNeedsConsent) {
  data_.grant(kGeneration, /*desktopControl=*/false);
  start();
  EXPECT_EQ(fromEngine(Json{{"request", {{"cmd", "trusted"}}}}),
            R"({"error":"desktop_control_required","ok":false})");
}

TEST_F(DesktopBridgeProgramTest, ASameUserProcessOutsideTheTreeIsUnauthorized) {
  start();
  // This test process started the desktop app: an ancestor, not a descendant.
  EXPECT_EQ(askSocket(socket_, payload(Json{{"cmd", "trusted"}})), kUnauthorized);
}

// A process this test starts and orphans to pid 1, so it descends from the
// helper only if the registry says so; it asks the socket once told to.
class Orphan {
 public:
  Orphan(const std::string& socket, const std::string& request) {
    int report[2], go[2], result[2];
    if (::pipe(report) != 0 || ::pipe(go) != 0 || ::pipe(result) != 0) return;
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);  // let the orphan go to pid 1
    const pid_t middle = ::fork();
    if (middle == 0) {
      const pid_t orphan = ::fork();
      if (orphan == 0) {
        char byte;
        if (::read(go[0], &byte, 1) != 1) ::_exit(1);
        const std::string reply = askSocket(socket, request);
        if (::write(result[1], reply.data(), reply.size()) < 0) ::_exit(1);
        ::_exit(0);
      }
      const int32_t pid = orphan;
      if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
      ::_exit(0);
    }
    ::waitpid(middle, nullptr, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int32_t pid = 0;
    if (::read(report[0], &pid, sizeof pid) == sizeof pid) pid_ = pid;
    go_ = go[1];
    result_ = result[0];
    for (int fd : {report[0], report[1], go[0], result[1]}) ::close(fd);
  }
  ~Orphan() {
    if (go_ >= 0) ::close(go_);
    if (result_ >= 0) ::close(result_);
  }
  int32_t pid() const { return pid_; }
  std::string ask() {
    if (::write(go_, "g", 1) != 1) return "<not started>";
    std::string reply;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(result_, buffer, sizeof buffer)) > 0) reply.append(buffer, n);
    return reply;
  }

 private:
  int32_t pid_ = 0;
  int go_ = -1, result_ = -1;
};

TEST_F(DesktopBridgeProgramTest, TheRegistryVouchesOnlyForTheExactProcess) {
  start();
  const std::string request = payload(Json{{"cmd", "trusted"}});
  for (const bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "a reused pid" : "the registered process");
    Orphan orphan(socket_, request);
    const auto live = liveProcess(orphan.pid());
    ASSERT_TRUE(live);
    ASSERT_EQ(live->parentPid, 1);
    ProcessIdentity recorded = live->identity;
    if (reused) recorded.startSec += 1;  // the line names an earlier process with this pid
    support::atomicWrite(data_.registry(), registryLine(recorded, helper_), 0600, false);
    const std::string reply = orphan.ask();
    if (reused) {
      EXPECT_EQ(reply, kUnauthorized);
    } else {
      EXPECT_EQ(support::parseJson(reply)["backend"], "signed-app-native") << reply;
    }
    EXPECT_TRUE(becomesGone(orphan.pid()));
  }
}

}  // namespace
}  // namespace qx::helper::testing
