#include "crew-helper/RequestLoop.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "crew-helper/Protocol.hpp"
#include "platform/testing/FakeDesktop.hpp"

namespace qx::helper {
namespace {

using support::Json;

const std::string kToken(64, 'k');
constexpr uint64_t kGeneration = 42;

class RequestLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_.token = kToken;
    session_.generation = kGeneration;
    output_ = ::memfd_create("responses", MFD_CLOEXEC);
    mainThread_ = std::thread([this] { mainQueue_.run(); });
  }
  void TearDown() override {
    mainQueue_.stop();
    mainThread_.join();
    ::close(output_);
  }

  static Json envelope(Json request, const char* requestId = "r1") {
    return Json{{"protocolVersion", 1},
                {"token", kToken},
                {"requestId", requestId},
                {"generation", kGeneration},
                {"request", std::move(request)}};
  }

  // Runs the loop over `frames` (each followed by a line feed) and returns
  // how it ended.
  std::optional<Refusal> serve(const std::vector<std::string>& frames) {
    std::string input;
    for (const auto& frame : frames) input += frame + "\n";
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    Frames reader(fds[0]);

    RequestLoop::Dependencies d;
    d.session = &session_;
    d.input = &reader;
    d.output = output_;
    d.desktop = &desktop_;
    d.mainQueue = &mainQueue_;
    d.consent = [this](bool desktop) {
      ++consentCalls_;
      if (withdrawAfter_ >= 0 && consentCalls_ > withdrawAfter_) return false;
      return consents_ && (!desktop || desktopConsent_);
    };
    d.accountsEnabled = accountsEnabled_;
    if (withAccounts_) {
      d.openAccountApp = [this](const Json& account) {
        accounts_.push_back(account);
        return Json{{"opened", false}, {"message", "m"}};
      };
    }
    if (withRelay_) {
      d.relay = [this](const Json& request) {
        relayed_.push_back(request);
        return relayAnswer_;
      };
    }
    RequestLoop loop(std::move(d));
    std::optional<std::string> first;
    try {
      first = reader.read(kMaximumRequest);
    } catch (const Refusal& refusal) {
      ::close(fds[0]);
      return refusal;
    }
    auto end = loop.run(first);
    ::close(fds[0]);
    return end;
  }

  std::string written() {
    std::string out(static_cast<size_t>(::lseek(output_, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(output_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

  static std::string reasonOf(const std::optional<Refusal>& end) {
    return end ? end->reason() : "clean end";
  }

  Session session_;
  int output_ = -1;
  support::MainLoop mainQueue_;
  std::thread mainThread_;
  platform::testing::FakeDesktop desktop_;
  bool consents_ = true;
  bool desktopConsent_ = true;
  int withdrawAfter_ = -1;  // consent calls that still grant; -1: no limit
  int consentCalls_ = 0;
  bool accountsEnabled_ = true;
  bool withAccounts_ = true;
  bool withRelay_ = true;
  Json relayAnswer_ = Json{{"fromEngine", {{"z", 1}, {"a", 2}}}};
  std::vector<Json> relayed_;
  std::vector<Json> accounts_;
};

TEST_F(RequestLoopTest, DesktopControlStatusAnswersFromTheMainThread) {
  EXPECT_EQ(reasonOf(serve({envelope({{"operation", "desktopControlStatus"}}).dump()})),
            "clean end");
  EXPECT_EQ(written(),
            "{\"protocolVersion\":1,\"requestId\":\"r1\",\"result\":{\"data\":{"
            "\"accessibility\":{\"backend\":\"crew-helper-native\","
            "\"helperIdentifier\":\"" +
                helperIdentifier() + "\",\"processId\":" + std::to_string(::getpid()) +
                ",\"promptRequested\":false,\"supported\":true,\"trusted\":false}},"
                "\"status\":\"ready\"}}\n");
  const auto calls = desktop_.trustCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].prompt);
  EXPECT_EQ(calls[0].thread, mainThread_.get_id());
}

TEST_F(RequestLoopTest, DesktopControlRequestPromptsOnlyWithDesktopConsent) {
  desktop_.setTrusted(false, /*grantOnPrompt=*/true);
  const std::string request = envelope({{"operation", "desktopControlRequest"}}).dump();
  const std::string status = envelope({{"operation", "desktopControlStatus"}}, "r2").dump();
  EXPECT_EQ(reasonOf(serve({request, status})), "clean end");
  const std::string out = written();
  const auto lineFeed = out.find('\n');
  const Json first = Json::parse(out.substr(0, lineFeed));
  const Json second = Json::parse(out.substr(lineFeed + 1));
  const Json& asked = first["result"]["data"]["accessibility"];
  EXPECT_EQ(asked["promptRequested"], true);
  EXPECT_EQ(asked["trusted"], false);  // the state before the owner's answer
  EXPECT_EQ(second["requestId"], "r2");
  EXPECT_EQ(second["result"]["data"]["accessibility"]["trusted"], true);

  // Without desktop consent: no prompt, no answer, the loop ends.
  ::ftruncate(output_, 0);
  desktopConsent_ = false;
  EXPECT_EQ(reasonOf(serve({request})), reason::kInvalidRequest);
  EXPECT_EQ(written(), "");
  EXPECT_EQ(desktop_.trustCalls().size(), 2u);  // only the two calls above
}

TEST_F(RequestLoopTest, MalformedOrForeignEnvelopesEndTheLoopWithoutAnAnswer) {
  const Json status = {{"operation", "desktopControlStatus"}};
  const auto without = [&](const char* key) {
    Json e = envelope(status);
    e.erase(key);
    return e.dump();
  };
  const auto with = [&](const char* key, Json value) {
    Json e = envelope(status);
    e[key] = std::move(value);
    return e.dump();
  };
  struct Case {
    std::string frame;
    std::string_view reason;
  };
  const Case cases[] = {
      {with("token", std::string(64, 'x')), reason::kInvalidRequest},
      {with("token", std::string(63, 'k')), reason::kInvalidRequest},
      {with("generation", kGeneration + 1), reason::kInvalidRequest},
      {with("generation", "42"), reason::kInvalidRequest},
      {with("generation", -42), reason::kInvalidRequest},
      {with("protocolVersion", 2), reason::kInvalidRequest},
      {with("protocolVersion", "1"), reason::kInvalidRequest},
      {with("protocolVersion", 1.0), reason::kInvalidRequest},
      {with("requestId", 7), reason::kInvalidRequest},
      {with("request", Json::array({status})), reason::kInvalidRequest},
      {with("request", {{"operation", 5}}), reason::kInvalidRequest},
      {with("request", Json::object()), reason::kInvalidRequest},
      {with("request", {{"operation", "desktopControlStatus"}, {"extra", 1}}),
       reason::kInvalidRequest},
      {with("request", {{"operation", "desktopControlRequest"}, {"prompt", false}}),
       reason::kInvalidRequest},
      {without("protocolVersion"), reason::kInvalidRequest},
      {without("token"), reason::kInvalidRequest},
      {without("requestId"), reason::kInvalidRequest},
      {without("generation"), reason::kInvalidRequest},
      {without("request"), reason::kInvalidRequest},
      {"[" + envelope(status).dump() + "]", reason::kInvalidFrame},
      {"not json", reason::kInvalidFrame},
      {"", reason::kInvalidFrame},
  };
  for (const Case& c : cases) {
    ::ftruncate(output_, 0);
    EXPECT_EQ(reasonOf(serve({c.frame, envelope(status).dump()})), c.reason) << c.frame;
    EXPECT_EQ(written(), "") << c.frame;
  }
  EXPECT_TRUE(desktop_.trustCalls().empty());
  EXPECT_TRUE(relayed_.empty());
}

TEST_F(RequestLoopTest, GenerationWrittenAsAWholeFloatStillMatches) {
  Json e = envelope({{"operation", "desktopControlStatus"}});
  e["generation"] = 42.0;
  EXPECT_EQ(reasonOf(serve({e.dump()})), "clean end");
  EXPECT_NE(written(), "");
}

TEST_F(RequestLoopTest, AccountOpeningIsLocalOnlyForExactOpenAppRequests) {
  const Json account = {{"action", "open_app"}, {"accountId", "grok-bot"}};
  EXPECT_EQ(reasonOf(serve({envelope({{"operation", "account"}, {"account", account}}).dump()})),
            "clean end");
  ASSERT_EQ(accounts_.size(), 1u);
  EXPECT_EQ(accounts_[0], account);
  EXPECT_EQ(written(),
            "{\"protocolVersion\":1,\"requestId\":\"r1\",\"result\":{\"data\":{"
            "\"appOpen\":{\"message\":\"m\",\"opened\":false}}}}\n");

  // Not an app opening: the engine's business, whatever else it holds.
  const Json relayedRequests[] = {
      {{"operation", "account"}, {"account", {{"action", "sign_in"}}}},
      {{"operation", "account"}, {"account", {{"action", 1}}}},
      {{"operation", "account"}, {"account", "open_app"}},
      {{"operation", "account"}},
  };
  for (const Json& request : relayedRequests) {
    relayed_.clear();
    EXPECT_EQ(reasonOf(serve({envelope(request).dump()})), "clean end") << request.dump();
    ASSERT_EQ(relayed_.size(), 1u) << request.dump();
    EXPECT_EQ(relayed_[0], request);
  }
  EXPECT_EQ(accounts_.size(), 1u);

  // An app opening with anything extra, or without the bundle's permission,
  // ends the loop.
  relayed_.clear();
  EXPECT_EQ(
      reasonOf(serve(
          {envelope({{"operation", "account"}, {"account", account}, {"extra", true}}).dump()})),
      reason::kInvalidRequest);
  accountsEnabled_ = false;
  EXPECT_EQ(reasonOf(serve({envelope({{"operation", "account"}, {"account", account}}).dump()})),
            reason::kInvalidRequest);
  accountsEnabled_ = true;
  withAccounts_ = false;
  EXPECT_EQ(reasonOf(serve({envelope({{"operation", "account"}, {"account", account}}).dump()})),
            reason::kUnavailable);
  EXPECT_EQ(accounts_.size(), 1u);
  EXPECT_TRUE(relayed_.empty());
}

TEST_F(RequestLoopTest, OtherOperationsGoToTheEngineInOrder) {
  const Json first = {{"operation", "teamRun"}, {"prompt", "hello"}};
  const Json second = {{"operation", "teamStatus"}};
  EXPECT_EQ(reasonOf(serve({envelope(first, "a").dump(), envelope(second, "b").dump()})),
            "clean end");
  EXPECT_EQ(relayed_, (std::vector<Json>{first, second}));
  EXPECT_EQ(
      written(),
      "{\"protocolVersion\":1,\"requestId\":\"a\",\"result\":{\"fromEngine\":{\"a\":2,\"z\":1}}}\n"
      "{\"protocolVersion\":1,\"requestId\":\"b\",\"result\":{\"fromEngine\":{\"a\":2,\"z\":1}}}"
      "\n");
}

TEST_F(RequestLoopTest, RelayThatCannotAnswerEndsTheLoop) {
  const std::string request = envelope({{"operation", "teamRun"}}).dump();
  relayAnswer_ = Json::array({1});
  EXPECT_EQ(reasonOf(serve({request})), reason::kInvalidFrame);
  withRelay_ = false;
  EXPECT_EQ(reasonOf(serve({request})), reason::kUnavailable);
  EXPECT_EQ(written(), "");
}

TEST_F(RequestLoopTest, ConsentIsCheckedBeforeAndAfterEachRequest) {
  const std::string request = envelope({{"operation", "teamRun"}}).dump();
  consents_ = false;
  EXPECT_EQ(reasonOf(serve({request})), reason::kConsentWithdrawn);
  EXPECT_TRUE(relayed_.empty());

  // Withdrawn while the request runs: it may have happened, but no answer.
  consents_ = true;
  consentCalls_ = 0;
  withdrawAfter_ = 1;
  EXPECT_EQ(reasonOf(serve({request})), reason::kConsentWithdrawn);
  EXPECT_EQ(relayed_.size(), 1u);
  EXPECT_EQ(written(), "");
}

TEST_F(RequestLoopTest, OversizedFrameAfterAnAnsweredOneEndsTheLoop) {
  EXPECT_EQ(reasonOf(serve({envelope({{"operation", "teamRun"}}).dump(),
                            std::string(kMaximumRequest + 1, ' ')})),
            reason::kFrameTooLarge);
  EXPECT_EQ(relayed_.size(), 1u);
  const std::string out = written();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST_F(RequestLoopTest, StoppedMainQueueEndsTheLoopInsteadOfHanging) {
  mainQueue_.stop();
  EXPECT_EQ(reasonOf(serve({envelope({{"operation", "desktopControlStatus"}}).dump()})),
            reason::kRequestFailed);
  EXPECT_EQ(written(), "");
}

}  // namespace
}  // namespace qx::helper
