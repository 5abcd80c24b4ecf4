/*
 * Runs a DesktopBridge inside the test process and talks to it over its Unix socket, with two
 * plain functions in place of the real desktop-control entry point. A request that passes the
 * bridge's checks ends up in a shared list, and a shared string decides what the entry point
 * answers. The fixture resets both before each test and runs the main queue on a second thread
 * while the test body waits for replies. Making a bridge does not start it, so tests that send
 * requests call start() first.
 */
#include "crew-helper/DesktopBridge.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "SocketClient.hpp"
#include "crew-helper/Refusal.hpp"
#include "support/testing/TempDir.hpp"

namespace qx::helper {
namespace {

using support::Json;
using testing::askSocket;
using testing::Exchange;
using testing::socketExchange;

// What reached the desktop-control entry point, and what it answers.
std::vector<std::string> dispatched;
// Tests may point this at bad output, or at null for an entry point that gives no answer; SetUp
// puts the good answer back.
const char* nativeAnswer = R"({"ok":true,"seen":1})";

// The caller receives a heap copy and hands it back through releaseAnswer, whose free matches
// strdup; a literal could not be freed. Null is passed on separately because strdup must not be
// given null.
char* recordRequest(const char* request) {
  dispatched.emplace_back(request);
  return nativeAnswer ? ::strdup(nativeAnswer) : nullptr;
}
void releaseAnswer(char* answer) { std::free(answer); }

class DesktopBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatched.clear();
    nativeAnswer = R"({"ok":true,"seen":1})";
    // The queue needs its own thread, since the test body blocks in askSocket until the reply is
    // there.
    mainThread_ = std::thread([this] { mainQueue_.run(); });
  }
  void TearDown() override {
    // Stopping comes before joining, or join would wait for a run() that nobody ended. The join
    // cannot be dropped either: destroying a joinable std::thread terminates the program.
    mainQueue_.stop();
    mainThread_.join();
  }

  // Both arguments are kept in members because the bridge's context holds pointers to them, so
  // they must outlive it. A second call in the same test changes what an earlier bridge's pointers
  // refer to. A Refusal thrown by the constructor passes through to the caller.
  std::unique_ptr<DesktopBridge> make(std::map<std::string, std::string> environment = {},
                                      Json information = Json::object()) {
    environment_ = std::move(environment);
    information_ = std::move(information);
    auto bridge = std::make_unique<DesktopBridge>(
        "/data/orchestrator/materials", data_.file("owned.jsonl"), [this] { return authorized_; },
        DesktopBridge::Context{&mainQueue_, &information_, &environment_, &recordRequest,
                               &releaseAnswer});
    return bridge;
  }

  // Sends a well-formed envelope with the right token; tests of malformed envelopes build their
  // payload by hand.
  std::string ask(const DesktopBridge& bridge, const Json& request) {
    return askSocket(bridge.path(),
                     support::writeJson(Json{{"token", bridge.token()}, {"request", request}}));
  }

  support::testing::TempDir data_{"bridge-data"};
  support::MainLoop mainQueue_;
  std::thread mainThread_;
  // The lambda given to the bridge reads this anew at each call, so a test can withdraw and
  // restore desktop control while the bridge is running.
  bool authorized_ = true;
  std::map<std::string, std::string> environment_;
  Json information_;
};

TEST_F(DesktopBridgeTest, PrivateSocketNamedByPidAndToken) {
  auto bridge = make();
  EXPECT_EQ(bridge->token().size(), 64u);
  EXPECT_EQ(bridge->token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(bridge->directory(),
            "/tmp/qx-team-" + std::to_string(::getpid()) + "-" + bridge->token().substr(0, 16));
  EXPECT_EQ(bridge->path(), bridge->directory() + "/bridge.sock");
  struct stat info {};
  ASSERT_EQ(::lstat(bridge->directory().c_str(), &info), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so any of those would
  // fail the comparison too.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(bridge->path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // The second bridge lives beside the first under the same pid, so only a different token keeps
  // their directories apart.
  EXPECT_NE(make()->token(), bridge->token());

  bridge->start();
  bridge->stop();
  // A repeated stop must do no harm.
  bridge->stop();
  EXPECT_FALSE(std::filesystem::exists(bridge->directory()));
}

TEST_F(DesktopBridgeTest, ClientFieldsNeverReachTheDispatcher) {
  auto bridge = make();
  bridge->start();
  // Two fields try to override the server: prompt goes in as true and must arrive as false, and
  // materialRoot "/" must become the path given at construction. The unknown field keep has to
  // pass unchanged.
  const std::string reply = ask(
      *bridge, Json{{"cmd", "trusted"}, {"prompt", true}, {"materialRoot", "/"}, {"keep", {1, 2}}});
  EXPECT_EQ(reply, R"({"ok":true,"seen":1})");
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(support::parseJson(dispatched[0]),
            (Json{{"cmd", "trusted"},
                  {"prompt", false},
                  {"materialRoot", "/data/orchestrator/materials"},
                  {"keep", {1, 2}}}));
}

TEST_F(DesktopBridgeTest, RepliesOfTheServerItself) {
  auto bridge = make();
  bridge->start();
  const auto sent = [&](const std::string& payload) { return askSocket(bridge->path(), payload); };
  const std::string token = bridge->token();
  struct Case {
    const char* name;
    std::string payload;
    std::string reply;
    bool dispatches = false;
  };
  const std::string unauthorized = R"({"error":"unauthorized","ok":false})";
  // The cases also fix the order of checks: "explode" with an unsupported bundle is answered
  // unsupported_native_command, so the command is judged before the bundle.
  const std::vector<Case> cases = {
      {"not JSON", "token=x", unauthorized},
      {"an array", "[1]", unauthorized},
      {"no token", R"({"request":{"cmd":"trusted"}})", unauthorized},
      {"wrong token", R"({"token":")" + std::string(64, '0') + R"(","request":{"cmd":"trusted"}})",
       unauthorized},
      {"no request", R"({"token":")" + token + R"("})", unauthorized},
      {"request not an object", R"({"token":")" + token + R"(","request":"trusted"})",
       unauthorized},
      {"cmd not a string", R"({"token":")" + token + R"(","request":{"cmd":1}})", unauthorized},
      {"unknown command before any bundle check",
       R"({"token":")" + token + R"(","request":{"cmd":"explode","bundle":"com.example"}})",
       R"({"error":"unsupported_native_command","ok":false})"},
      {"press without a bundle", R"({"token":")" + token + R"(","request":{"cmd":"press"}})",
       R"({"error":"unsupported_bundle","ok":false})"},
      {"press at another application",
       R"({"token":")" + token + R"(","request":{"cmd":"press","bundle":"com.example.other"}})",
       R"({"error":"unsupported_bundle","ok":false})"},
      {"side_state needs no bundle",
       R"({"token":")" + token + R"(","request":{"cmd":"side_state"}})", R"({"ok":true,"seen":1})",
       true},
      {"press at a supported application",
       R"({"token":")" + token + R"(","request":{"cmd":"press","bundle":"com.anysphere.sand"}})",
       R"({"ok":true,"seen":1})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the count below shows whether this payload alone got through to
    // the entry point.
    dispatched.clear();
    EXPECT_EQ(sent(c.payload), c.reply);
    EXPECT_EQ(dispatched.size(), c.dispatches ? 1u : 0u);
  }

  const std::string trusted = R"({"token":")" + token + R"(","request":{"cmd":"trusted"}})";
  // The token and request stay valid here, so the different error shows that withheld desktop
  // control is told apart from a bad token.
  authorized_ = false;
  EXPECT_EQ(sent(trusted), R"({"error":"desktop_control_required","ok":false})");
  authorized_ = true;
  nativeAnswer = "not json";
  EXPECT_EQ(sent(trusted), R"({"error":"native_bad_output","ok":false})");
  // This parses as JSON but is not an object, and is refused just like text that does not parse.
  nativeAnswer = "[1]";
  EXPECT_EQ(sent(trusted), R"({"error":"native_bad_output","ok":false})");
  // No answer at all gives the same reply as a wrong token, not native_bad_output.
  nativeAnswer = nullptr;
  EXPECT_EQ(sent(trusted), unauthorized);
}

// A request the server stops reading early is still answered: what the
// client goes on sending is read and dropped, so the close resets nothing.
TEST_F(DesktopBridgeTest, OversizeRequestsGetTheirAnswerNotAReset) {
  auto bridge = make();
  bridge->start();
  const std::string head = R"({"token":")" + bridge->token() + R"(","request":{"cmd":"trusted"},"p":")";
  for (const size_t size : {size_t{262144}, size_t{262145}, size_t{300000}, size_t{4} << 20}) {
    SCOPED_TRACE(size);
    dispatched.clear();
    // The 2 stands for the closing quote and brace, so head, filler and ending add up to exactly
    // the wanted size.
    const std::string payload = head + std::string(size - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(payload.size(), size);
    const Exchange answer = socketExchange(bridge->path(), payload);
    EXPECT_EQ(answer.sendError, 0);
    EXPECT_EQ(answer.receiveError, 0);
    // The limit is inclusive: 262144 bytes are served, while 262145 get the refusal and never
    // reach the entry point.
    if (size == DesktopBridge::kMaximumRequest) {
      EXPECT_EQ(answer.reply, R"({"ok":true,"seen":1})");
    } else {
      EXPECT_EQ(answer.reply, R"({"error":"unauthorized","ok":false})");
      EXPECT_TRUE(dispatched.empty());
    }
  }
}

// One byte now and then, never a whole request: the client has the deadline
// for all of it, not for each read; then it sees a clean end without a reply
// and the next client is served.
TEST_F(DesktopBridgeTest, ATricklingClientIsEndedAtTheDeadline) {
  auto bridge = make();
  bridge->start();
  const auto started = std::chrono::steady_clock::now();
  const auto since = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  std::string trickled;
  // Stays -1 if the connection fails, becomes 0 once connected and afterwards holds the errno of a
  // failed send or receive, so the check for 0 covers all three.
  int trickleError = -1;
  double ended = 0;
  std::thread trickler([&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, bridge->path().c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
    trickleError = 0;
    // This is 76 bytes long, so at 400 ms a byte it would take about 30 s to send in full.
    const std::string payload = R"({"token":")" + bridge->token() + R"("})";
    for (const char byte : payload) {
      // MSG_NOSIGNAL turns a send to a closed peer into an error; a SIGPIPE would kill the whole
      // test process.
      if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
        trickleError = errno;
        break;
      }
      pollfd readable{fd, POLLIN, 0};
      // The poll both paces the bytes and watches for the server's end. Leaving the loop as soon
      // as the socket is readable avoids sending into a closed connection, which would be recorded
      // as an error.
      if (::poll(&readable, 1, 400) > 0) break;
    }
    char buffer[256];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) trickled.append(buffer, n);
    // A return of 0 is the clean end the test wants; a negative one means the connection broke,
    // for instance by a reset.
    if (n < 0) trickleError = errno;
    ended = since();
    ::close(fd);
  });
  // Gives the trickling client time to connect first, so that the next one really has to wait
  // behind it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string next = askSocket(
      bridge->path(), R"({"token":")" + bridge->token() + R"(","request":{"cmd":"trusted"}})");
  const double served = since();
  // The thread writes trickled, trickleError and ended without a lock, so they may be read only
  // after the join.
  trickler.join();
  EXPECT_EQ(trickleError, 0) << std::strerror(trickleError);
  EXPECT_EQ(trickled, "") << "no reply to a request that never came whole";
  EXPECT_GE(ended, DesktopBridge::kTimeoutSeconds - 0.1);
  EXPECT_LT(ended, DesktopBridge::kTimeoutSeconds + 5.0) << "one deadline, not one per read";
  EXPECT_EQ(next, R"({"ok":true,"seen":1})");
  EXPECT_LT(served, DesktopBridge::kTimeoutSeconds + 5.0);
}

TEST_F(DesktopBridgeTest, CreationFailures) {
  const Json qualification{{"QXTeamQualificationBridge", true}};
  // Turns the outcome into a string: the refusal's reason, or "created", in which case the new
  // bridge is destroyed at once.
  const auto reason = [&](std::map<std::string, std::string> environment, Json information) {
    try {
      make(std::move(environment), std::move(information));
      return std::string("created");
    } catch (const Refusal& refusal) {
      return refusal.reason();
    }
  };
  EXPECT_EQ(reason({{"QX_TEAM_QUALIFICATION", "1"}, {"TMPDIR", "/tmp/"}}, qualification),
            "qualification_launcher_missing");
  EXPECT_EQ(reason({{"QX_TEAM_QUALIFICATION", "1"}}, qualification),
            "qualification_launcher_missing");
  // The launcher check needs both the variable set to "1" and the flag in the information; with
  // either one lacking, the same TMPDIR is accepted.
  EXPECT_EQ(reason({{"QX_TEAM_QUALIFICATION", "0"}, {"TMPDIR", "/tmp/"}}, qualification),
            "created");
  EXPECT_EQ(reason({{"QX_TEAM_QUALIFICATION", "1"}, {"TMPDIR", "/tmp/"}}, Json::object()),
            "created");

  // The 104-byte rule needs a temporary root under /private/tmp/.
  std::error_code error;
  // Remembered so that the cleanup removes /private only if this test made it.
  const bool madePrivate = !std::filesystem::exists("/private");
  std::filesystem::create_directories("/private/tmp", error);
  std::string root = "/private/tmp/qx-XXXXXX";
  // mkdtemp overwrites the X's in place, so root holds the real directory name from here on.
  if (error || ::mkdtemp(root.data()) == nullptr) GTEST_SKIP() << "cannot make /private/tmp";
  // directory = TMPDIR + "/qx-team-<pid>-<16>", path = directory + "/bridge.sock"
  const size_t fixed = std::string("/qx-team-" + std::to_string(::getpid()) + "-").size() + 16 +
                       std::string("/bridge.sock").size() + 1;
  // With a four-digit pid, fixed is 14 + 16 + 12 + 1 = 43. A TMPDIR of 61 characters then gives a
  // socket path of 103, which with the extra 1 just meets the 104; one of 62 is refused. The
  // length must not be less than that of base, or the subtraction wraps.
  const auto tmpOfLength = [&](size_t length) {
    const std::string base = root + "/";
    std::string tmp = base + std::string(length - base.size(), 'd');
    std::filesystem::create_directories(tmp);
    return tmp;
  };
  EXPECT_EQ(
      reason({{"QX_TEAM_QUALIFICATION", "1"}, {"TMPDIR", tmpOfLength(104 - fixed)}}, qualification),
      "created");
  EXPECT_EQ(
      reason({{"QX_TEAM_QUALIFICATION", "1"}, {"TMPDIR", tmpOfLength(105 - fixed)}}, qualification),
      "sender_socket");
  // The parent directory is deliberately not created, so making the socket's directory fails
  // before its length can matter.
  EXPECT_EQ(reason({{"QX_TEAM_QUALIFICATION", "1"}, {"TMPDIR", root + "/missing"}}, qualification),
            "sender_directory");
  std::filesystem::remove_all(root);
  if (madePrivate) std::filesystem::remove_all("/private");
}

}  // namespace
}  // namespace qx::helper
