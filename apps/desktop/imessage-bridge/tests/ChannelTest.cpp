// The channel's request handler over a real engine.
#include "imessage-bridge/ZelIMessageBridge/Channel.hpp"

#include <fstream>

#include "BridgeTestSupport.hpp"
#include "SampleTransaction.hpp"
#include "support/Json.hpp"

namespace zel::bridge::testing {
namespace {

using program::Channel;
using qx::support::Json;
using qx::support::parseJson;

// Calls the handler directly, without a process or pipes. The channel works on the engine in
// bridge_ and does not own it, so a test that restarts the engine must also build a new channel.
class ChannelTest : public EngineFixture {
 protected:
  // Sets up fixture mode. No config.json is written at the given path, yet requests are served:
  // the fixed digest stands in for that of a pairing file. The engine has had its first poll, so
  // the next one can admit messages.
  Channel& fixtureChannel() {
    startPolled();
    channel_ = std::make_unique<Channel>(*bridge_, root_ + "/config.json",
                                         std::string(program::kFixtureDigest), true, flag_);
    return *channel_;
  }
  Json ask(const std::string& line) { return parseJson(channel_->handle(line)); }
  // Expected errors are compared as parsed JSON, so the order of the keys does not matter.
  static Json error(const std::string_view message, const Json& id) {
    return Json{{"error", std::string(message)}, {"id", id}};
  }

  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Channel> channel_;
};

// The cases run in turn on one channel, so each also shows that the malformed lines before it did
// no lasting harm.
TEST_F(ChannelTest, MalformedRequests) {
  fixtureChannel();
  const std::string generic(program::messages::kOperationFailed);
  const std::string invalid(program::messages::kInvalidRpc);
  const std::string missing(program::messages::kMissingArgument);
  const std::string unsupported(program::messages::kUnsupportedMethod);
  // The answer carries the id only if the line is an object whose id and method are both strings;
  // a valid id without a method still gives null. Later failures keep the id. With the two objects
  // around them, 600 arrays nest 602 deep and the whole line is refused, while 500 nest 502 deep
  // and only the action fails.
  const std::pair<std::string, Json> cases[] = {
      {"", error(generic, nullptr)},
      {"   ", error(generic, nullptr)},
      {"{\"id\":", error(generic, nullptr)},
      {"[1,2]", error(invalid, nullptr)},
      {R"({"id":1,"method":"status"})", error(invalid, nullptr)},
      {R"({"id":"1"})", error(invalid, nullptr)},
      {R"({"method":"status"})", error(invalid, nullptr)},
      {R"({"id":"1","method":"claim"})", error(missing, "1")},
      {R"({"id":"1","method":"claim","params":{"id":7}})", error(missing, "1")},
      {R"({"id":"1","method":"claim","params":[]})", error(missing, "1")},
      {R"({"id":"2","method":"prepare","params":{"id":"x"}})",
       error(program::messages::kMissingTransaction, "2")},
      {R"({"id":"2","method":"prepare"})", error(program::messages::kMissingTransaction, "2")},
      {R"({"id":"2","method":"prepare","params":{"action":{}}})", error(missing, "2")},
      {R"({"id":"2","method":"prepare","params":{"action":5,"id":"x"}})", error(generic, "2")},
      {R"({"id":"2","method":"prepare","params":{"action":{"taskID":1},"id":"x"}})",
       error(generic, "2")},
      {R"({"id":"3","method":"beginBiometric","params":{"id":"x"}})", error(unsupported, "3")},
      {R"({"id":"3","method":"consume"})", error(unsupported, "3")},
      {R"({"id":"3","method":"Poll"})", error(unsupported, "3")},
      {R"({"id":"4","method":"pilotTuneup"})", error(program::messages::kPilotOnly, "4")},
      {R"({"id":"5","method":"complete","params":{"id":"nope"}})",
       error(messages::kUnknownRequest, "5")},
      {R"({"id":"6","method":"attach","params":{"id":"nope"}})", error(missing, "6")},
      // Not JSON by the parser's rules: too deep, cut by a NUL.
      {R"({"id":"7","method":"prepare","params":{"id":"x","action":)" + std::string(600, '[') +
           std::string(600, ']') + "}}",
       error(generic, nullptr)},
      {std::string(R"({"id":"8","method":"kill"})") + '\0' + "x", error(generic, nullptr)},
      // Deep but within the cap: read, then refused as an action.
      {R"({"id":"10","method":"prepare","params":{"id":"x","action":)" + std::string(500, '[') +
           std::string(500, ']') + "}}",
       error(generic, "10")},
  };
  // The failure message is cut to 80 characters because the nested lines are over a thousand
  // characters long.
  for (const auto& [line, expected] : cases) EXPECT_EQ(ask(line), expected) << line.substr(0, 80);
  EXPECT_TRUE(bridge_->state().enabled);  // the kill behind a NUL did not run
}

// An integer outside 64 bits is valid JSON: the line is read, and only the
// field that holds it fails, as a field of the wrong kind does.
TEST_F(ChannelTest, IntegersBeyond64BitsFailOnlyTheirField) {
  fixtureChannel();
  const std::string big = "123456789012345678901234567890";
  // Starts from the text of a valid action, so that in the altered copies the amount is the only
  // thing that can fail.
  std::string action = canonical(sampleTransaction(now_ + 300));
  const std::string amount = R"("totalMinor":12345)";
  // The replacement below relies on this exact text. If the sample's amount changed, find would
  // return npos and replace would throw, so the test stops here with a clear reason.
  ASSERT_NE(action.find(amount), std::string::npos);
  // Works on a copy, so every call starts from the same action and the original stays usable for
  // the n4 case.
  const auto withTotal = [&](const std::string& total) {
    std::string changed = action;
    changed.replace(changed.find(amount), amount.size(), R"("totalMinor":)" + total);
    return changed;
  };
  const std::string invalid(program::messages::kInvalidRpc);
  const std::string missing(program::messages::kMissingArgument);
  const std::string generic(program::messages::kOperationFailed);
  // The place of the number decides the error. In id or method the request is invalid and the
  // answer has a null id; in a parameter the argument counts as missing; in the action the
  // operation fails; in an unknown field it is ignored. 18446744073709551616 is 2 to the power 64,
  // one more than an unsigned 64-bit integer holds.
  const std::pair<std::string, Json> cases[] = {
      {R"({"id":)" + big + R"(,"method":"status"})", error(invalid, nullptr)},
      {R"({"id":"n1","method":)" + big + "}", error(invalid, nullptr)},
      {R"({"id":"n2","method":"complete","params":{"id":)" + big + "}}", error(missing, "n2")},
      {R"({"id":"n3","method":"claim","params":{"id":-)" + big + "}}", error(missing, "n3")},
      // The action decodes (the request is what is unknown) until its amount
      // does not fit.
      {R"({"id":"n4","method":"prepare","params":{"id":"x","action":)" + action + "}}",
       error(messages::kApprovalTask, "n4")},
      {R"({"id":"n5","method":"prepare","params":{"id":"x","action":)" +
           withTotal("18446744073709551616") + "}}",
       error(generic, "n5")},
      {R"({"id":"n6","method":"prepare","params":{"id":"x","action":)" +
           withTotal("-9223372036854775809") + "}}",
       error(generic, "n6")},
      {R"({"id":"n7","method":"status","extra":)" + big + "}", Json()},
  };
  for (const auto& [line, expected] : cases) {
    const Json answer = ask(line);
    // A null expectation marks the line that must succeed. Only its id and the presence of a
    // result are checked, not the status itself.
    if (expected.is_null()) {
      EXPECT_EQ(answer["id"], "n7");
      EXPECT_TRUE(answer.contains("result")) << answer.dump();
    } else {
      EXPECT_EQ(answer, expected) << line.substr(0, 100);
    }
  }
}

TEST_F(ChannelTest, LineLengthLimit) {
  fixtureChannel();
  const std::string head = R"({"id":"1","method":"status","pad":")";
  const std::string tail = R"("})";
  // The padding fills up what head and tail leave, which makes the whole line exactly as long as
  // the limit allows.
  const std::string exact =
      head + std::string(program::kMaxRequestBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_TRUE(ask(exact).contains("result"));
  // One byte more is refused. The answer has a null id although the line contains a valid one, the
  // same as for any invalid request.
  const std::string over = head + std::string(65537 - head.size() - tail.size(), 'x') + tail;
  EXPECT_EQ(ask(over), error(program::messages::kInvalidRpc, nullptr));
}

// Takes one message through the whole sequence of methods, because each result depends on the
// state left by the call before.
TEST_F(ChannelTest, MethodsAndResultShapes) {
  fixtureChannel();
  EXPECT_EQ(
      ask(R"({"id":"s","method":"status"})"),
      parseJson(R"({"id":"s","result":{"approvals":[],"enabled":true,"fixtureCallbackRan":false,)"
                R"("liveSend":false,"requests":[]}})"));
  message("hello there");
  // The poll goes through the channel here, so the test moves the clock itself, as the fixture's
  // poll helper would. The message then is 2 s old.
  now_ += 2;
  const Json polled = ask(R"({"id":"p","method":"poll"})")["result"];
  ASSERT_EQ(polled["events"].size(), 1u);
  // An event is the engine's own entry in canonical form, so the channel adds and removes nothing.
  EXPECT_EQ(polled["events"][0], parseJson(canonical(bridge_->state().inbound[0])));
  EXPECT_EQ(polled["enabled"], true);
  const std::string id = polled["events"][0]["id"];
  const auto request = [&](const std::string& method, Json params) {
    return ask(qx::support::writeJson(Json{{"id", "x"}, {"method", method}, {"params", params}}));
  };
  EXPECT_EQ(request("claim", {{"id", id}})["result"], true);
  // A lost claim is a normal result of false and not an error, so a caller must look at the value.
  EXPECT_EQ(request("claim", {{"id", id}})["result"], false);
  EXPECT_EQ(request("attach", {{"id", id}, {"runID", "run-1"}})["result"], true);
  // The engine was started without live sending, so the reply is only recorded.
  EXPECT_EQ(request("reply", {{"id", id}, {"key", "k"}, {"text", "hi"}})["result"], "dry_run");
  const Json status = ask(R"({"id":"s","method":"status"})")["result"];
  // Status gives just the id and state of a request; unlike poll, it does not repeat the text or
  // the handle.
  EXPECT_EQ(status["requests"], parseJson(R"([{"id":")" + id + R"(","state":"attached"}])"));
  EXPECT_EQ(request("complete", {{"id", id}})["result"], true);
  const Json audit = ask(R"({"id":"a","method":"audit"})")["result"];
  ASSERT_EQ(audit.size(), bridge_->state().audit.size());
  EXPECT_EQ(audit.back(), parseJson(canonical(bridge_->state().audit.back())));
  // The kill itself succeeds and stays in force. Status can still be asked afterwards and reports
  // enabled as false, while poll is refused.
  EXPECT_EQ(ask(R"({"id":"k","method":"kill"})"), parseJson(R"({"id":"k","result":true})"));
  EXPECT_EQ(ask(R"({"id":"s","method":"status"})")["result"]["enabled"], false);
  EXPECT_EQ(ask(R"({"id":"p","method":"poll"})"), error(messages::kStopped, "p"));
}

TEST_F(ChannelTest, EditedPairingKillsTheEngineBeforeAnyMethod) {
  startPolled();
  const std::string config = root_ + "/config.json";
  // The stream is a temporary, so the file is written and closed at the end of the statement,
  // before its digest is taken below.
  std::ofstream(config) << canonical(config_);
  // The digest taken here is the reference for later requests. The false argument selects a run
  // without a fixture, which is why status has no fixtureCallbackRan field.
  channel_ = std::make_unique<Channel>(*bridge_, config, program::configurationDigest(config),
                                       false, flag_);
  EXPECT_TRUE(ask(R"({"id":"1","method":"status"})").contains("result"));
  EXPECT_FALSE(ask(R"({"id":"1","method":"status"})")["result"].contains("fixtureCallbackRan"));
  // A single trailing space is enough: the JSON means the same, but the file's digest differs.
  std::ofstream(config) << canonical(config_) << " ";
  // The method does not exist, yet the answer is about the configuration. This shows that the
  // pairing is checked before the method is looked at.
  EXPECT_EQ(ask(R"({"id":"2","method":"nonsense"})"),
            error(program::messages::kConfigurationChanged, "2"));
  EXPECT_FALSE(bridge_->state().enabled);
  EXPECT_EQ(bridge_->state().audit.back().event, "kill_switch");
  // A file that is absent is reported differently from one that was changed: the answer is the
  // generic failure.
  std::filesystem::remove(config);
  EXPECT_EQ(ask(R"({"id":"3","method":"status"})"),
            error(program::messages::kOperationFailed, "3"));
}

TEST_F(ChannelTest, PairingReplacedByAnotherKindOfFileCountsAsChanged) {
  using Replace = std::function<void(const std::string& config, const std::string& elsewhere)>;
  // The link leads to a file with the same contents as the pairing, so only the kind of file can
  // give it away. The last case is a regular file of 1048577 bytes, one more than 1 MiB.
  for (const Replace& replace : std::vector<Replace>{
           [](auto&config, auto&) { std::filesystem::create_directory(config); },
           [](auto&config, auto&elsewhere) { std::filesystem::create_symlink(elsewhere, config); },
           [](auto&config, auto&) { std::ofstream(config) << std::string((1 << 20) + 1, ' '); }}) {
    // The previous round killed its engine, so each round needs a new one. SetUp also makes a new
    // root directory, which is why the config path is worked out inside the loop.
    TearDown();
    SetUp();
    startPolled();
    const std::string config = root_ + "/config.json";
    std::ofstream(config) << canonical(config_);
    channel_ = std::make_unique<Channel>(*bridge_, config, program::configurationDigest(config),
                                         false, flag_);
    std::ofstream(root_ + "/elsewhere.json") << canonical(config_);
    // The name must be free first, since neither a directory nor a link can be created over an
    // existing file.
    std::filesystem::remove(config);
    replace(config, root_ + "/elsewhere.json");
    EXPECT_EQ(ask(R"({"id":"1","method":"status"})"),
              error(program::messages::kConfigurationChanged, "1"));
    EXPECT_FALSE(bridge_->state().enabled);
  }
}

TEST_F(ChannelTest, PilotTuneupOnlyForTheLiveOperatorPilot) {
  // Uses the contact pairing with one handle, because the engine refuses the greeting for other
  // pairings. With that met, the refusals below come from the channel's own conditions.
  startPolled("contact");
  const std::string config = root_ + "/config.json";
  std::ofstream(config) << canonical(config_);
  channel_ = std::make_unique<Channel>(*bridge_, config, program::configurationDigest(config),
                                       false, flag_);
  ::unsetenv("QX_ZEL_LOCAL_PILOT");
  // The pairing fits, but the environment switch is not set, and that alone is enough to refuse.
  EXPECT_EQ(ask(R"({"id":"1","method":"pilotTuneup"})"), error(program::messages::kPilotOnly, "1"));
  ::setenv("QX_ZEL_LOCAL_PILOT", "1", 1);
  // With the switch set, the request is still refused while it carries any parameter.
  EXPECT_EQ(ask(R"({"id":"1","method":"pilotTuneup","params":{"x":1}})"),
            error(program::messages::kPilotOnly, "1"));
  // An empty params value counts as no parameters. The engine runs without live sending, so the
  // greeting ends as a dry run.
  EXPECT_EQ(ask(R"({"id":"1","method":"pilotTuneup","params":[]})"),
            parseJson(R"({"id":"1","result":"dry_run"})"));
  ::unsetenv("QX_ZEL_LOCAL_PILOT");
}

}  // namespace
}  // namespace zel::bridge::testing
