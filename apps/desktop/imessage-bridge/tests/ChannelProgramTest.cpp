// Channel mode through the built program: start-up checks, fixture and live runs.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "ProgramHarness.hpp"
#include "imessage-bridge/BridgeCore/StateStore.hpp"
#include "imessage-bridge/ZelIMessageBridge/Channel.hpp"
#include "imessage-bridge/ZelIMessageBridge/CommandLine.hpp"
#include "platform/linux/FileSecretStore.hpp"
#include "support/Files.hpp"
#include "support/Json.hpp"

namespace zel::bridge::testing {
namespace {

namespace m = program::messages;
using qx::support::Json;
using qx::support::parseJson;
using ChannelProgram = ProgramHarness;

// Environment entry for runs on the real Messages database; without it, a run that names no
// fixture stops with kLiveReadRequired.
const std::vector<std::string> kLive = {"QX_ZEL_IMESSAGE_LIVE_READ=1"};

// The refused cases mostly break one condition at a time: the file name, the SYNTHETIC_ONLY marker
// beside it, or the place outside Library/Messages. All use copies of, or links to, one good
// database, so the contents are never the reason.
TEST_F(ChannelProgram, FixtureMustBeAMarkedSyntheticFileOutsideMessages) {
  const std::string good = fixture::ChatFixture::createDefault(path("fx"));
  const auto state = path("state");
  expectFailure(
      run({"--stdio", "--fixture", path("missing/chat.fixture.sqlite"), "--state-dir", state}),
      m::kFixtureMissing);

  // The copy sits in the same directory as the good fixture, so only its file name differs.
  std::filesystem::copy_file(good, path("fx/other.sqlite"));
  expectFailure(run({"--stdio", "--fixture", path("fx/other.sqlite"), "--state-dir", state}),
                m::kFixtureRefused);

  // Here the name is right and the marker file is absent.
  std::filesystem::create_directories(path("unmarked"));
  std::filesystem::copy_file(good, path("unmarked/chat.fixture.sqlite"));
  expectFailure(
      run({"--stdio", "--fixture", path("unmarked/chat.fixture.sqlite"), "--state-dir", state}),
      m::kFixtureRefused);

  // A link is judged by what it points at.
  std::filesystem::create_directories(path("links"));
  // The link has the right name and a marker beside it, but its target is called other.sqlite, and
  // that decides.
  std::filesystem::create_symlink(path("fx/other.sqlite"), path("links/chat.fixture.sqlite"));
  write("links/SYNTHETIC_ONLY", "");
  expectFailure(
      run({"--stdio", "--fixture", path("links/chat.fixture.sqlite"), "--state-dir", state}),
      m::kFixtureRefused);

  // Name and marker are both right, so the refusal comes from the Library/Messages directory
  // alone.
  write("Library/Messages/SYNTHETIC_ONLY", "");
  std::filesystem::copy_file(good, path("Library/Messages/chat.fixture.sqlite"));
  expectFailure(run({"--stdio", "--fixture", path("Library/Messages/chat.fixture.sqlite"),
                     "--state-dir", state}),
                m::kFixtureRefused);
  // Reaching the same directory through a link with a harmless name changes nothing, because the
  // path is resolved before it is judged.
  std::filesystem::create_symlink(path("Library/Messages"), path("messages-link"));
  expectFailure(run({"--stdio", "--fixture", path("messages-link/chat.fixture.sqlite"),
                     "--state-dir", state}),
                m::kFixtureRefused);

  // The reverse of the earlier link: the link's own name is arbitrary, but it leads to the good
  // fixture, so the bridge serves it.
  std::filesystem::create_symlink(good, path("links/any-name.db"));
  const auto served = run({"--stdio", "--fixture", path("links/any-name.db"), "--state-dir", state},
                          {}, "{\"id\":\"1\",\"method\":\"status\"}\n");
  EXPECT_EQ(served.status, 0);
  EXPECT_EQ(
      served.out,
      R"({"id":"1","result":{"approvals":[],"enabled":true,"fixtureCallbackRan":false,"liveSend":false,"requests":[]}})"
      "\n");
}

// Six input lines must give six answers in the same order, including the empty first line and the
// last one, which ends without a line feed.
TEST_F(ChannelProgram, FixtureRunAnswersEveryLineInOrderAndEndsWithInput) {
  const std::string fixture = fixture::ChatFixture::createDefault(path("fx"));
  const auto result = run({"--fixture", fixture, "--stdio", "--state-dir", path("state")}, {},
                          "\n"
                          "{\"id\":7,\"method\":\"status\"}\r\n"
                          "{\"id\":\"1\",\"method\":\"claim\"}\n"
                          "{\"id\":\"2\",\"method\":\"prepare\",\"params\":{\"id\":\"x\"}}\n"
                          "{\"id\":\"3\",\"method\":\"beginBiometric\",\"params\":{\"id\":\"x\"}}\n"
                          "{\"id\":\"4\",\"method\":\"poll\"}");  // last line without a line feed
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // The id is echoed only when the line is a valid request. The empty line is not JSON and the
  // numeric id 7 is not a string, so both answers carry null; the later errors concern arguments
  // or methods and keep their ids.
  EXPECT_EQ(result.out,
            "{\"error\":\"Native operation failed. No retry or completion claimed.\",\"id\":null}\n"
            "{\"error\":\"Invalid bridge RPC.\",\"id\":null}\n"
            "{\"error\":\"Missing bridge argument.\",\"id\":\"1\"}\n"
            "{\"error\":\"Missing exact transaction.\",\"id\":\"2\"}\n"
            "{\"error\":\"Unsupported bridge method. Native biometric completion and payment "
            "execution are not renderer commands.\",\"id\":\"3\"}\n"
            "{\"id\":\"4\",\"result\":{\"enabled\":true,\"events\":[],\"liveSend\":false}}\n");
}

TEST_F(ChannelProgram, OversizedLineIsRefusedAndTheNextOneServed) {
  const std::string fixture = fixture::ChatFixture::createDefault(path("fx"));
  const std::string head = R"({"id":"1","method":"status","pad":")";
  // Builds a status request of exactly the given size: the head, the padding, and the two
  // characters that close the string and the object.
  const auto line = [&](size_t bytes) {
    return head + std::string(bytes - head.size() - 2, 'x') + "\"}";
  };
  // Line endings do not count towards the limit of 65536 bytes: the middle line is exactly that
  // long and is served despite its CR LF, while the lines of 65537 bytes are refused with either
  // ending.
  const auto result = run({"--stdio", "--fixture", fixture, "--state-dir", path("state")}, {},
                          line(65537) + "\n" + line(65536) + "\r\n" + line(65537) + "\r\n");
  ASSERT_EQ(result.status, 0);
  std::vector<std::string> answers;
  // Takes only text that ends in a line feed, so an unfinished last answer would be missing from
  // the count below.
  for (size_t start = 0, end; (end = result.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    answers.push_back(result.out.substr(start, end - start));
  }
  // Exactly three answers show that an oversized line is dropped as a whole; its remainder is not
  // read as a further request.
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], R"({"error":"Invalid bridge RPC.","id":null})");
  EXPECT_TRUE(parseJson(answers[1]).contains("result"));
  EXPECT_EQ(answers[2], R"({"error":"Invalid bridge RPC.","id":null})");
}

// Lines an attacker could send: each is not JSON by the parser's rules, so
// each gets the generic error, and the bridge serves on unharmed.
TEST_F(ChannelProgram, HostileLinesGetTheGenericErrorAndTheBridgeServesOn) {
  const std::string fixture = fixture::ChatFixture::createDefault(path("fx"));
  // 24000 opening and 24000 closing brackets make 48000 bytes plus a short frame. That stays below
  // 65536, so the nesting and not the length must cause the refusal.
  constexpr size_t kDeep = 24000;  // ~48 KB, under the line limit
  const std::string deep = R"({"id":"d","method":"prepare","params":{"id":"x","action":)" +
                           std::string(kDeep, '[') + std::string(kDeep, ']') + "}}";
  ASSERT_LT(deep.size(), program::kMaxRequestBytes);
  // The part before the NUL is a complete kill request. If reading stopped at the NUL it would
  // run, and the status answer at the end would show enabled as false.
  const std::string killThenNul = std::string(R"({"id":"z","method":"kill"})") + '\0' + "anything";
  // The amount is one below the smallest signed 64-bit integer, -9223372036854775808.
  const std::string outOfRange =
      R"({"id":"o","method":"prepare","params":{"id":"x","action":{"totalMinor":-9223372036854775809}}})";
  const auto result = run({"--stdio", "--fixture", fixture, "--state-dir", path("state")}, {},
                          deep + "\n" + killThenNul + "\n" + outOfRange + "\n" +
                              R"({"id":"s","method":"status"})" + "\n");
  // Checked before the status code, since an exit code has a meaning only if the process was not
  // ended by a signal.
  ASSERT_TRUE(result.exited);  // no crash
  EXPECT_EQ(result.status, 0);
  const std::string generic =
      R"({"error":")" + std::string(m::kOperationFailed) + R"(","id":null})" + "\n";
  // The amount beyond 64 bits is valid JSON: only the action fails, and the
  // answer carries the line's id.
  const std::string actionFailed =
      R"({"error":")" + std::string(m::kOperationFailed) + R"(","id":"o"})" + "\n";
  EXPECT_EQ(
      result.out,
      generic + generic + actionFailed +
          R"({"id":"s","result":{"approvals":[],"enabled":true,"fixtureCallbackRan":false,"liveSend":false,"requests":[]}})"
          "\n");
}

TEST_F(ChannelProgram, LostReaderEndsTheRunAsAFailure) {
  const std::string fixture = fixture::ChatFixture::createDefault(path("fx"));
  auto bridge = start({"--stdio", "--fixture", fixture, "--state-dir", path("state")});
  // The reading end must close before the request is sent, so that the bridge has nobody to
  // deliver its answer to. The run then has to end with exit code 1, not with the 0 of a normal
  // end of input.
  bridge->closeOutput();
  bridge->send(R"({"id":"1","method":"status"})");
  bridge->closeInput();
  const int status = bridge->wait();
  ASSERT_TRUE(WIFEXITED(status));  // not killed by SIGPIPE
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(ChannelProgram, LiveModeNeedsTheSwitchAndAPairing) {
  // Without the switch the user gets a specific message. With it the run gets as far as the
  // missing pairing, which is reported only in the generic sentence.
  expectFailure(run({"--stdio", "--state-dir", path("state")}), m::kLiveReadRequired);
  expectFailure(run({"--stdio", "--state-dir", path("state")}, kLive), program::kCouldNotStart);
}

// Helpers for tests that talk to a running bridge on the live path, with a pairing on disk in
// place of a fixture.
class LiveChannel : public ProgramHarness {
 protected:
  // Pairs a directory in "own" mode the way the desktop app does.
  void pair(const std::string& dir) {
    // The handle goes in through standard input. The expected answer says existing is false, so
    // pair must be given a directory that holds no pairing yet.
    const auto result =
        run({"--own-setup", "--state-dir", dir}, {}, R"({"handle":"+15555550100"})");
    ASSERT_EQ(result.out, "{\"existing\":false,\"ok\":true}\n") << result.err;
  }
  // Sends one line and takes one answer, so calls stay in step with the bridge. A missing answer
  // fails the test and yields a null value.
  Json ask(qx::support::Child& bridge, const std::string& line) {
    bridge.send(line);
    const auto answer = bridge.receive();
    EXPECT_TRUE(answer.has_value());
    return answer ? parseJson(*answer) : Json();
  }
};

TEST_F(LiveChannel, ServesAndKillsWhenThePairingChanges) {
  installMessagesDatabase();
  pair(path("a"));
  auto bridge = start({"--stdio", "--state-dir", path("a")}, kLive);
  const Json status = ask(*bridge, R"({"id":"1","method":"status"})");
  EXPECT_EQ(status["result"]["enabled"], true);
  EXPECT_EQ(status["result"]["liveSend"], false);
  EXPECT_FALSE(status["result"].contains("fixtureCallbackRan"));
  EXPECT_EQ(ask(*bridge, R"({"id":"2","method":"pilotTuneup"})"),
            parseJson(R"({"error":"Local pilot operator action only.","id":"2"})"));

  // The added line feed leaves the JSON's meaning unchanged. It still revokes the bridge, because
  // the file's bytes are compared and not the decoded pairing.
  write("a/config.json", read("a/config.json") + "\n");
  EXPECT_EQ(
      ask(*bridge, R"({"id":"3","method":"poll"})"),
      parseJson(
          R"({"error":"Owner configuration changed. Bridge revoked; re-onboard.","id":"3"})"));
  // A revoked bridge keeps answering until its input ends, and that end is still a normal exit.
  bridge->closeInput();
  EXPECT_EQ(WEXITSTATUS(bridge->wait()), 0);
}

// The two bridges use separate state directories, so the refusal cannot come from a shared
// directory; the limit holds across all directories of the user.
TEST_F(LiveChannel, OneLiveBridgePerUser) {
  installMessagesDatabase();
  pair(path("a"));
  pair(path("b"));
  auto first = start({"--stdio", "--state-dir", path("a")}, kLive);
  // Waiting for an answer makes sure the first bridge is fully up before the second one tries.
  // Without it the two could race.
  ASSERT_TRUE(ask(*first, R"({"id":"1","method":"status"})").contains("result"));
  expectFailure(run({"--stdio", "--state-dir", path("b")}, kLive), messages::kAnotherBridge);
  first->closeInput();
  EXPECT_EQ(WEXITSTATUS(first->wait()), 0);
  // Once the first has gone, the second may start.
  auto second = start({"--stdio", "--state-dir", path("b")}, kLive);
  EXPECT_TRUE(ask(*second, R"({"id":"1","method":"status"})").contains("result"));
}

// A bridge killed while it saves leaves its temporary ledger; the next one
// to start removes every such leftover and works on the last good ledger.
TEST_F(LiveChannel, KilledDuringASaveLeavesNoTemporaryLedgerAfterTheNextStart) {
  installMessagesDatabase();
  pair(path("a"));
  const std::string dir = path("a");
  // Counts the ledger's temporary files in the state directory; it reads the directory afresh on
  // each call.
  const auto leftovers = [&] {
    size_t count = 0;
    for (const auto& name : qx::support::testing::namesIn(dir)) {
      count += qx::support::AtomicFile::isTemporaryOf(name, state_files::kLedger);
    }
    return count;
  };
  {
    // A large ledger under the key the bridge takes from the per-user
    // store, so that its start-up save lasts long enough to be hit.
    ::setenv("XDG_DATA_HOME", path(".local/share").c_str(), 1);
    qx::platform::FileSecretStore secrets(qx::platform::FileSecretStore::defaultRoot());
    ::unsetenv("XDG_DATA_HOME");
    const Configuration c = decodeText<Configuration>(read("a/config.json"));
    // The ledger must carry the generation of the pairing written by pair, as the bridge loads its
    // state under that generation.
    State big(c.generation);
    big.cursor = 0;
    // 500 entries of 8192 characters give about 4 MB of text. They are marked done, so they are
    // not waiting to be claimed.
    for (int i = 0; i < 500; ++i) {
      Inbound done(digest(std::to_string(i)), i, c.handles[0], std::string(8192, 'x'), 1);
      done.state = "done";
      big.inbound.push_back(done);
    }
    // The store is a temporary that is gone at the end of this statement, so the test no longer
    // holds the directory when the bridge starts.
    StateStore(dir, StateStore::keychainKey(secrets, c.generation)).save(big);
  }

  // Each start-up saves once ("started"): kill it the moment its temporary
  // file shows. (A start that is not hit removes what an earlier one left.)
  for (int attempt = 0; attempt < 100 && leftovers() == 0; ++attempt) {
    // The save may finish between the sighting and the kill. Then no temporary file is left and
    // the loop tries again, up to 100 times.
    auto bridge = start({"--stdio", "--state-dir", dir}, kLive);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (leftovers() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ::kill(bridge->pid(), SIGKILL);
    // The process must be gone before the files are counted again, or the count could still
    // change.
    bridge->wait();
  }
  // Guards the rest of the test: without a leftover from an interrupted save, the checks below
  // would prove nothing.
  ASSERT_EQ(leftovers(), 1u);

  auto bridge = start({"--stdio", "--state-dir", dir}, kLive);
  // The answer also shows that start-up is over, so the clean-up has run by the time leftovers is
  // checked.
  const Json status = ask(*bridge, R"({"id":"1","method":"status"})");
  ASSERT_TRUE(status.contains("result")) << status;
  // All 500 requests are present, so the interrupted save did not damage the ledger it was meant
  // to replace.
  EXPECT_EQ(status["result"]["requests"].size(), 500u);
  EXPECT_EQ(leftovers(), 0u);
  bridge->closeInput();
  EXPECT_EQ(WEXITSTATUS(bridge->wait()), 0);
}

}  // namespace
}  // namespace zel::bridge::testing
