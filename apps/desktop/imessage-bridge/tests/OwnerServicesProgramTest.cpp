// ZelIMessageBridge with the desktop's real services on private buses: the
// ledger key in gnome-keyring, the approval notification from a
// notification server, the review at a pseudo-terminal and the fingerprint
// from fprintd's virtual reader.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "imessage-bridge/BridgeCore/Models.hpp"
#include "imessage-bridge/BridgeCore/StateStore.hpp"
#include "imessage-bridge/tests/ProgramHarness.hpp"
#include "imessage-bridge/tests/SampleTransaction.hpp"
#include "platform/testing/OwnerServices.hpp"
#include "qx/BuildConfig.hpp"
#include "support/Json.hpp"
#include "support/Spawn.hpp"

namespace zel::bridge::testing {
namespace {

using qx::platform::testing::OwnerServices;
using qx::support::Json;
using qx::support::parseJson;
using qx::support::UniqueFd;

const std::string kHandle = "+15555550100";
const std::string kKeyService =
    std::string(qx::build::kVendorIdentifierPrefix) + ".zel.imessage.private-pilot";
constexpr std::chrono::seconds kWait{30};

// The bridge in live channel mode with a pseudo-terminal as its controlling
// terminal, where the owner answers its alerts, and pipes for the channel.
class TerminalBridge {
 public:
  // Starts the bridge with JSON lines on pipes and its alerts on the pseudo-terminal, so the two
  // never mix. Throws if no terminal can be opened.
  TerminalBridge(std::vector<std::string> args, std::vector<std::string> env) {
    namespace spawn = qx::support::spawn;
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("pty");
    master_.reset(master);
    UniqueFd slaveFd(slave);
    spawn::Pipe in = spawn::Pipe::make(), out = spawn::Pipe::make();
    args.insert(args.begin(), kBridgeProgram);
    // Built before the fork, so that the child only has to make system calls. The pointers refer
    // into args and env, which must stay unchanged until the exec.
    std::vector<char*> argv = spawn::pointers(args), envp = spawn::pointers(env);
    pid_ = ::fork();
    // The child needs a new session first, because only a session leader without a terminal can
    // take the slave side as its controlling terminal. Standard input and output are then replaced
    // by the pipes. Status 127 reports a failed exec, as shells do.
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slaveFd.get(), TIOCSCTTY, 0);
      ::dup2(in.read.get(), STDIN_FILENO);
      ::dup2(out.write.get(), STDOUT_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    // Held open here so that the terminal does not hang up between alerts.
    slave_ = std::move(slaveFd);
    input_ = std::move(in.write);
    output_ = std::move(out.read);
  }
  // Closes the channel and reaps the child. WNOHANG yields 0 while the bridge is still running; it
  // is then killed and waited for, so no process outlives the test.
  ~TerminalBridge() {
    input_.reset();
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Sends one request line and reads one answer line. A closed channel or the end of the wait
  // gives a null value, in which the callers' check for "result" fails.
  Json ask(const std::string& line) {
    qx::support::writeAll(input_.get(), line + "\n");
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fd{output_.get(), POLLIN, 0};
      // The short timeout brings the loop back to its deadline check even when the bridge stays
      // silent.
      if (::poll(&fd, 1, 100) <= 0) continue;
      char c;
      // One byte at a time, so nothing after the newline is taken away from the next call.
      if (::read(output_.get(), &c, 1) != 1) break;
      if (c == '\n') return parseJson(answer);
      answer.push_back(c);
    }
    return nullptr;
  }

  // Waits for the terminal to ask for a button, types `button`, and returns
  // what the terminal showed.
  std::string answerAlert(const std::string& button) {
    // Collects everything shown so far, because the prompt may be split over several reads. On a
    // timeout the partial screen is returned, for the failing check to print.
    std::string screen;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fd{master_.get(), POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      char buffer[1024];
      const ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      screen.append(buffer, static_cast<size_t>(n));
      // The prompt ends in "]: " without a newline, so the end of the text is compared instead of
      // waiting for a full line.
      if (screen.size() >= 3 && screen.compare(screen.size() - 3, 3, "]: ") == 0) {
        qx::support::writeAll(master_.get(), button + "\n");
        return screen;
      }
    }
    return screen;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd master_, slave_, input_, output_;
};

class BridgeWithOwnerServices : public ProgramHarness {
 protected:
  void startServices(OwnerServices::Options options) {
    services_ = std::make_unique<OwnerServices>(options);
  }
  std::vector<std::string> servicesEnvironment(std::vector<std::string> extra = {}) {
    for (const auto& line : services_->environment()) extra.push_back(line);
    return extra;
  }
  // Pairs through the real command and returns the generation from the saved configuration, under
  // which the ledger key is filed in the keyring. The services must be running already.
  std::string pair() {
    const auto result = run({"--own-setup", "--state-dir", path("state")}, servicesEnvironment(),
                            R"({"handle":")" + kHandle + "\"}");
    EXPECT_EQ(result.out, "{\"existing\":false,\"ok\":true}\n") << result.err;
    return parseJson(read("state/config.json"))["generation"];
  }
  Json keyringItems(const std::string& generation) {
    return services_->command("keyring find " + kKeyService + " " + generation);
  }
  // A synthetic database where the Messages database lives, as a second name
  // of a marked fixture through which the test adds the owner's texts.
  void installLinkedMessagesDatabase() {
    fixture_ = fixture::ChatFixture::createDefault(path("fixture-source"));
    // Both names lie below the test's own folder, as a hard link needs a single file system.
    std::filesystem::create_directories(path("Library/Messages"));
    std::filesystem::create_hard_link(fixture_, path("Library/Messages/chat.db"));
  }
  // The owner texts `text` to the assistant from their own handle.
  void ownerTexts(const std::string& text) {
    auto chat = fixture::ChatFixture::open(fixture_);
    const int64_t handle = *chat.findHandle(kHandle, fixture::Service::kIMessage);
    const int64_t direct = *chat.findDirectChat(handle, fixture::Service::kIMessage);
    fixture::Message message;
    message.text = text;
    message.fromMe = true;
    message.sentFrom = kHandle;
    message.at = static_cast<double>(std::time(nullptr));
    chat.addMessage(direct, handle, message);
  }

  std::unique_ptr<OwnerServices> services_;
  std::string fixture_;
};

const std::vector<std::string> kLive = {"QX_ZEL_IMESSAGE_LIVE_READ=1"};

TEST_F(BridgeWithOwnerServices, TheLedgerKeyLivesInTheKeyringAndALockedKeyringStopsStartUp) {
  startServices(OwnerServices::Options().withKeyring());
  installMessagesDatabase();
  const std::string generation = pair();
  const Json items = keyringItems(generation);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["secret"].get<std::string>().size(), 64u);  // 32 bytes

  {
    // Kept in a block of its own so that this bridge is gone before the keyring is locked and the
    // same state folder is opened again.
    auto bridge = start({"--stdio", "--state-dir", path("state")}, servicesEnvironment(kLive));
    bridge->send(R"({"id":"1","method":"status"})");
    const auto answer = bridge->receive();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(parseJson(*answer).contains("result")) << *answer;
  }

  services_->command("keyring lock");
  // The error must tell the owner to unlock, and the start must not go on without the key.
  expectFailure(run({"--stdio", "--state-dir", path("state")}, servicesEnvironment(kLive)),
                messages::kUnlockKeychain);
  // Without the keyring in the session the key is out of reach, not lost:
  // no second key is made in the file store.
  expectFailure(run({"--stdio", "--state-dir", path("state")}, kLive), messages::kUnlockKeychain);
  // Still a single item, so neither refused start stored a replacement key.
  EXPECT_EQ(keyringItems(generation).size(), 1u);

  // After unlocking, the untouched key opens the same ledger, which shows that the refusals did no
  // harm.
  services_->command("keyring unlock");
  auto bridge = start({"--stdio", "--state-dir", path("state")}, servicesEnvironment(kLive));
  bridge->send(R"({"id":"1","method":"status"})");
  const auto answer = bridge->receive();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(parseJson(*answer).contains("result")) << *answer;
}

TEST_F(BridgeWithOwnerServices, AnExactActionBecomesReadyThroughNotificationReviewAndFingerprint) {
  // Services come up before pairing, because pairing puts its key into the keyring.
  startServices(
      OwnerServices::Options().withKeyring().withNotifications({"actions", "body"}).withFprintd());
  // The print named here is the one scanned at the end; a different name would not match the
  // enrolled finger.
  services_->enroll("right-index-finger", "p1");
  installLinkedMessagesDatabase();
  pair();
  TerminalBridge bridge({"--stdio", "--state-dir", path("state")},
                        environment(servicesEnvironment(kLive)));

  // Polling before the owner writes sets the starting point, so the next poll is expected to
  // report just the one new text.
  ASSERT_TRUE(bridge.ask(R"({"id":"1","method":"poll"})").contains("result"));
  ownerTexts("Book dinner for two at Harbor Bistro");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // the poll interval
  const Json polled = bridge.ask(R"({"id":"2","method":"poll"})");
  ASSERT_EQ(polled["result"]["events"].size(), 1u) << polled.dump();
  const std::string request = polled["result"]["events"][0]["id"];
  ASSERT_EQ(
      bridge.ask(R"({"id":"3","method":"claim","params":{"id":")" + request + "\"}}")["result"],
      true);
  ASSERT_TRUE(bridge
                  .ask(R"({"id":"4","method":"attach","params":{"id":")" + request +
                       R"(","runID":"run-1"}})")
                  .contains("result"));
  // Goes through the canonical text to obtain the JSON form of the action, which expects the
  // current time plus four minutes as its argument.
  Json action =
      parseJson(canonical(sampleTransaction(static_cast<double>(std::time(nullptr)) + 240)));
  const Json prepared = bridge.ask(
      Json{{"id", "5"}, {"method", "prepare"}, {"params", {{"id", request}, {"action", action}}}}
          .dump());
  ASSERT_TRUE(prepared.contains("result")) << prepared.dump();
  const std::string approval = prepared["result"]["id"];
  const std::string code = prepared["result"]["code"];

  // The code proves that the owner answered from their phone number's thread; the approval on this
  // computer comes on top of it.
  ownerTexts("GO " + code);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  ASSERT_TRUE(bridge.ask(R"({"id":"6","method":"poll"})").contains("result"));

  // The notification was posted (again after the GO text): the owner approves it.
  const Json calls = services_->command("notify calls");
  ASSERT_GE(calls.size(), 1u);
  // These are the arguments of the desktop Notify call: index 1 is the id of the notification to
  // replace, with 0 for none, and index 3 is the summary.
  const Json& last = calls.back()["args"];
  EXPECT_EQ(last[3], "Zel needs your approval");
  // The server numbers from 1; the second post replaced the first.
  EXPECT_EQ(last[1], calls.size() > 1 ? 1 : 0);
  // Presses the "approve" action of notification 1, the number that both posts share.
  services_->command("notify action 1 approve");

  const std::string screen = bridge.answerAlert("Approve $123.45 USD");
  EXPECT_NE(screen.find("Approve $123.45 USD with Touch ID"), std::string::npos) << screen;
  // The finger is scanned only after the review was answered, because the fingerprint is asked for
  // once the owner has chosen to approve.
  services_->reader("SCAN p1");

  std::string state;
  // The fingerprint result arrives on its own time, so the status is asked for up to 100 times,
  // with 100 ms between tries. The last state seen is kept for the failure message.
  for (int attempt = 0; attempt < 100 && state != "ready"; ++attempt) {
    const Json status = bridge.ask(R"({"id":"7","method":"status"})");
    for (const Json& item : status["result"]["approvals"]) {
      if (item["id"] == approval) state = item["state"];
    }
    if (state != "ready") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(state, "ready");
}

}  // namespace
}  // namespace zel::bridge::testing
