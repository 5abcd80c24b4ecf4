// The desktop bridge socket of the real helper, asked by the stand-in engine
// (a descendant), by this test process (same user, outside the tree) and by
// processes the owned-process registry names.
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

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
    const Json result = engineAsks(std::move(native));
    if (result.is_null()) return "<helper ended>";
    if (!result["native"].is_string()) return "<socket error: " + result.dump() + ">";
    return result["native"].get<std::string>();
  }

  // The engine's whole answer: "native" (null after a socket error, with
  // "error"), "seconds"; null when the helper did not answer.
  Json engineAsks(Json native, std::chrono::seconds wait = std::chrono::seconds(60)) {
    native["operation"] = "team.ask";
    native["op"] = "native";
    session_->send(envelope(native));
    const auto line = session_->receive(wait);
    if (!line) return nullptr;
    return support::parseJson(*line)["result"];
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

std::string paddedTo(const std::string& token, size_t size) {
  const std::string head = R"({"token":")" + token + R"(","request":{"cmd":"trusted"},"p":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// Clients the server stops reading early, clients it must not serve and a
// client that never finishes: each gets its answer or a clean end, never a
// reset, and the server is soon free for the next.
TEST_F(DesktopBridgeProgramTest, OddClientsGetAnAnswerOrACleanEndAndTheServerGoesOn) {
  start();
  const std::string trusted = payload(Json{{"cmd", "trusted"}});
  for (const int size : {262145, 266240, 300000, 4194304}) {
    SCOPED_TRACE(size);
    const Json oversize = engineAsks(Json{{"request", {{"cmd", "trusted"}}}, {"padTo", size}});
    ASSERT_FALSE(oversize.is_null()) << "the helper stopped";
    EXPECT_EQ(oversize["native"], kUnauthorized) << oversize.dump();
    EXPECT_FALSE(oversize.contains("error"));

    // This test process is no descendant: answered at once, all it sent read.
    const Exchange outsider = socketExchange(socket_, paddedTo(token_, size));
    EXPECT_EQ(outsider.reply, kUnauthorized);
    EXPECT_EQ(outsider.sendError, 0) << std::strerror(outsider.sendError);
    EXPECT_EQ(outsider.receiveError, 0) << std::strerror(outsider.receiveError);
  }
  // An outsider that sends nothing and never half-closes still gets its end.
  const Exchange silent = socketExchange(socket_, "", /*halfClose=*/false);
  EXPECT_EQ(silent.reply, kUnauthorized);
  EXPECT_EQ(silent.receiveError, 0);

  // A byte every 2.5 s: one deadline for the whole request, then a clean end.
  double servedAfter = -1;
  std::string servedReply;
  std::thread another([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto asked = std::chrono::steady_clock::now();
    servedReply = socketExchange(socket_, trusted).reply;
    servedAfter =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  });
  const Json trickled = engineAsks(Json{{"request", {{"cmd", "trusted"}}}, {"trickle", 2.5}});
  another.join();
  ASSERT_FALSE(trickled.is_null()) << "the helper stopped";
  EXPECT_EQ(trickled["native"], "") << trickled.dump();
  EXPECT_FALSE(trickled.contains("error"));
  EXPECT_LT(trickled["seconds"].get<double>(), 10.0) << "was 20.5 s with a limit per read";
  EXPECT_EQ(servedReply, kUnauthorized);
  EXPECT_LT(servedAfter, 10.0) << "the next client waits for the deadline, not the trickle";

  EXPECT_EQ(support::parseJson(fromEngine(Json{{"request", {{"cmd", "trusted"}}}}))["backend"],
            "signed-app-native");
}

size_t openDescriptors(int32_t pid) {
  size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

// Connects without blocking; -1 when the backlog is full (or no server).
int connectNow(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// A process outside the helper's tree making `total` connections, up to 64
// at a time, each sending a little and reading its answer; it keeps the
// backlog full. Plain system calls only: it is forked from a threaded test.
[[noreturn]] void flood(const char* path, int total) {
  constexpr int kInFlight = 64;
  pollfd open[kInFlight];
  int opened = 0, finished = 0, count = 0;
  const char junk[] = "{\"token\":\"not this one\"}";
  while (finished < total) {
    while (count < kInFlight && opened < total) {
      const int fd = connectNow(path);
      if (fd < 0) break;  // the backlog is full: serve what is open first
      ++opened;
      if (opened % 2 == 0) {
        [[maybe_unused]] const ssize_t n = ::send(fd, junk, sizeof junk - 1, MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
      }
      open[count++] = pollfd{fd, POLLIN, 0};
    }
    if (count == 0) {
      ::usleep(1000);
      continue;
    }
    ::poll(open, count, 100);
    for (int i = 0; i < count;) {
      char buffer[512];
      const ssize_t n = open[i].revents ? ::recv(open[i].fd, buffer, sizeof buffer, 0) : 1;
      if (n <= 0) {
        ::close(open[i].fd);
        open[i] = open[--count];
        ++finished;
      } else {
        open[i++].revents = 0;
      }
    }
  }
  ::_exit(0);
}

TEST_F(DesktopBridgeProgramTest, AFloodFromOutsideNeverStopsTheEngine) {
  start();
  const size_t descriptors = openDescriptors(helper_.pid);
  ASSERT_GT(descriptors, 0u);

  // Fifty clients that connect and say nothing, held open all along.
  std::vector<int> silent;
  while (silent.size() < 50) {
    const int fd = connectNow(socket_.c_str());
    if (fd >= 0) {
      silent.push_back(fd);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  const std::string path = socket_;
  const pid_t flooder = ::fork();
  ASSERT_GE(flooder, 0);
  if (flooder == 0) flood(path.c_str(), 10000);

  // The owned engine keeps asking until the flood is over.
  int asked = 0, answered = 0;
  double worst = 0;
  int status = 0;
  while (::waitpid(flooder, &status, WNOHANG) == 0) {
    const Json result = engineAsks(Json{{"request", {{"cmd", "trusted"}}}});
    ASSERT_FALSE(result.is_null()) << "the helper stopped after " << asked << " requests";
    ++asked;
    if (result["native"].is_string() &&
        support::parseJson(result["native"].get<std::string>())["backend"] ==
            "signed-app-native") {
      ++answered;
    } else {
      ADD_FAILURE() << "request " << asked << ": " << result.dump();
    }
    worst = std::max(worst, result["seconds"].get<double>());
  }
  for (const int fd : silent) ::close(fd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(asked, 0);
  EXPECT_EQ(answered, asked);
  std::cout << "owned requests during the flood: " << answered << " of " << asked
            << " answered, worst " << worst << " s\n";
  RecordProperty("owned_requests", asked);
  RecordProperty("worst_owned_seconds", std::to_string(worst));

  // Still serving, and every connection of the flood let go.
  EXPECT_EQ(support::parseJson(fromEngine(Json{{"request", {{"cmd", "trusted"}}}}))["backend"],
            "signed-app-native");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (openDescriptors(helper_.pid) > descriptors &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(openDescriptors(helper_.pid), descriptors);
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
