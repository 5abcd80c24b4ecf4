/*
 * Tests the runner's answers and the locking of Output by writing into a real pipe and comparing
 * what comes out. The fixture drains the pipe on its own thread, and that thread ends only when
 * the write end is closed. A test therefore does all its writing first and then calls written() or
 * lines() once, which closes the pipe and hands over the text.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "apple-llm/Output.hpp"
#include "apple-llm/Runner.hpp"
#include "support/Files.hpp"
#include "support/Json.hpp"

namespace qx::llm {
namespace {

using support::Json;

// An Output into a pipe whose other end is drained on a thread, so that
// writers never block on a full pipe.
class RunnerOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    readEnd_.reset(fds[0]);
    writeEnd_.reset(fds[1]);
    out_ = std::make_unique<Output>(writeEnd_.get());
    // Started last, because the thread uses readEnd_ at once. It fills written_, which no other
    // thread may read before the join.
    drain_ = std::thread([this] {
      bool truncated = false;
      written_ = support::readAll(readEnd_.get(), size_t{1} << 30, truncated);
    });
  }

  void TearDown() override {
    // A test that already called written() has joined the thread, and a second join would throw.
    // Otherwise it must be joined here, since destroying a joinable thread ends the process.
    if (drain_.joinable()) written();
  }

  // Everything written so far; no more can be written afterwards.
  const std::string& written() {
    // Closing comes before joining: the reader waits for the end of the input, so the other order
    // would hang.
    writeEnd_.reset();
    drain_.join();
    return written_;
  }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(written());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  support::UniqueFd readEnd_, writeEnd_;
  std::unique_ptr<Output> out_;
  std::thread drain_;
  std::string written_;
};

TEST_F(RunnerOutput, LinesFromManyThreadsNeverInterleave) {
  // Lines longer than the pipe's atomic write size, so that unlocked writes
  // could mix.
  const std::string filler(10000, 'x');
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) out_->emit(Json{{"t", t}, {"i", i}, {"f", filler}});
    });
  }
  for (auto& writer : writers) writer.join();
  const auto all = lines();
  ASSERT_EQ(all.size(), size_t{kThreads * kLines});
  std::vector<int> next(kThreads, 0);
  for (const auto& line : all) {
    const Json object = support::parseJson(line);
    const int t = object.at("t").get<int>();
    EXPECT_EQ(object.at("i").get<int>(), next[t]++);  // each thread's lines in its order
    EXPECT_EQ(object.at("f"), filler);
  }
}

TEST_F(RunnerOutput, ChatWhenIdleIsUnavailable) {
  Runner runner(*out_);
  runner.chat({{"user", "hi"}}, 100, 0.5);
  runner.chat({}, std::nullopt, std::nullopt);
  runner.stop();  // nothing to stop, nothing written
  EXPECT_EQ(
      written(),
      "{\"code\":\"unavailable\",\"error\":\"Apple's built-in model is not on this Mac.\"}\n"
      "{\"code\":\"unavailable\",\"error\":\"Apple's built-in model is not on this Mac.\"}\n");
}

TEST_F(RunnerOutput, ChatWhileReplyIsWrittenIsBusyAndStopCancelsIt) {
  std::stop_source reply;
  // The runner's copy shares its stop state with `reply`, so the test can see the request from
  // outside.
  Runner runner(*out_, reply);
  runner.chat({}, std::nullopt, std::nullopt);
  // A refused chat must leave the running reply alone; only stop() may end it.
  EXPECT_FALSE(reply.stop_requested());
  runner.stop();
  EXPECT_TRUE(reply.stop_requested());
  EXPECT_EQ(written(), "{\"code\":\"busy\",\"error\":\"A reply is already being written.\"}\n");
}

TEST_F(RunnerOutput, PrewarmReportsNothingWarmed) {
  prewarm(*out_);
  const auto all = lines();
  ASSERT_EQ(all.size(), 1u);
  const Json answer = support::parseJson(all[0]);
  ASSERT_EQ(answer.size(), 2u) << all[0];
  EXPECT_EQ(answer.at("prewarmed"), false);
  ASSERT_TRUE(answer.at("ms").is_number_integer()) << all[0];
  EXPECT_GE(answer.at("ms").get<int64_t>(), 0);
}

TEST(LlmAvailability, BuiltInModelIsNotEligible) {
  const Availability state = availability();
  EXPECT_FALSE(state.available);
  EXPECT_EQ(state.reason, "deviceNotEligible");
}

}  // namespace
}  // namespace qx::llm
