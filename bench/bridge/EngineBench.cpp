// The engine's two hot operations, each beside the plain write + fsync of a
// file the size of the ledger it saves, at an empty and at a full ledger:
// one admitted message end to end (a poll that reads one new row, admits it
// and saves its audit entry and the batch) and one dry-run reply. An
// admission is also set beside two durable replacements of such a file, the
// least its two saves can cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "FullLedger.hpp"
#include "chat-fixture/ChatFixture.hpp"
#include "common/RatioMain.hpp"
#include "imessage-bridge/BridgeCore/Bridge.hpp"
#include "support/Files.hpp"

namespace {

using namespace zel::bridge;

constexpr const char* kOwner = "+15555550100";

std::string scratchBase() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && base[0] == '/' ? base : "/var/tmp";
}

// An engine over a fresh fixture and state directory; `full` seeds the
// ledger at every list bound first (all requests finished, so none holds
// capacity).
class Engine {
 public:
  explicit Engine(bool full) {
    std::string pattern = scratchBase() + "/zel-engine-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    root_ = pattern;
    db_ = std::make_unique<zel::fixture::ChatFixture>(
        zel::fixture::ChatFixture::create(root_ + "/chat.fixture.sqlite"));
    handle_ = db_->addHandle(kOwner, zel::fixture::Service::kIMessage);
    chat_ = db_->addChat(zel::fixture::Service::kIMessage, {handle_});
    config_ = Configuration::create("self", {kOwner}, now_);
    if (full) {
      State seeded = bench::fullLedger();
      seeded.generation = config_.generation;
      seeded.cursor = 0;
      for (auto& inbound : seeded.inbound) inbound.state = "done";
      for (auto& outgoing : seeded.outgoing) outgoing.bodyHash = digest("sent " + outgoing.key);
      StateStore(root_ + "/state", key_).save(seeded);
    }
    bridge_ = std::make_unique<Bridge>(
        config_, std::make_unique<StateStore>(root_ + "/state", key_),
        std::make_unique<ChatStore>(db_->path(), config_), false, [this] { return now_; }, nullptr);
    poll();  // pairing (or the seeded cursor) settles the first read
  }
  ~Engine() {
    bridge_.reset();
    std::filesystem::remove_all(root_);
  }

  void addMessage() {
    zel::fixture::Message m;
    m.text = "Please book dinner for two at 7, message " + std::to_string(++messages_);
    m.at = now_ + 61;
    db_->addMessage(chat_, handle_, m);
  }
  // A minute apart, so the rate limits never refuse.
  std::vector<Inbound> poll() {
    now_ += 61;
    return bridge_->poll();
  }
  Bridge& bridge() { return *bridge_; }
  size_t ledgerBytes() const {
    return static_cast<size_t>(std::filesystem::file_size(root_ + "/state/ledger.aesgcm"));
  }
  void tick() { now_ += 61; }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  std::unique_ptr<zel::fixture::ChatFixture> db_;
  int64_t handle_ = 0, chat_ = 0;
  Time now_ = 1800000000;
  qx::support::Bytes key_ = qx::support::randomBytes(32);
  Configuration config_;
  std::unique_ptr<Bridge> bridge_;
  int messages_ = 0;
};

// The largest ledger each case ended with, for its floor to write as much.
size_t floorBytes[2] = {0, 0};

void reportLedger(benchmark::State& state, const Engine& engine) {
  const size_t bytes = engine.ledgerBytes();
  state.counters["ledger_bytes"] = static_cast<double>(bytes);
  floorBytes[state.range(0) != 0] = std::max(floorBytes[state.range(0) != 0], bytes);
}

void BM_AdmitOneMessage(benchmark::State& state) {
  Engine engine(state.range(0) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    engine.addMessage();
    state.ResumeTiming();
    const auto pending = engine.poll();
    state.PauseTiming();
    if (pending.size() != 1) {
      state.SkipWithError("the message was not admitted");
      break;
    }
    engine.bridge().complete(pending[0].id);  // free the capacity for the next one
    state.ResumeTiming();
  }
  reportLedger(state, engine);
}
BENCHMARK(BM_AdmitOneMessage)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DryRunReply(benchmark::State& state) {
  Engine engine(state.range(0) != 0);
  engine.addMessage();
  const auto pending = engine.poll();
  if (pending.size() != 1 || !engine.bridge().claim(pending[0].id)) {
    state.SkipWithError("no request to reply to");
    return;
  }
  int key = 0;
  for (auto _ : state) {
    state.PauseTiming();
    engine.tick();
    state.ResumeTiming();
    engine.bridge().reply(pending[0].id, "k" + std::to_string(++key),
                          "Booked: table for two at 7.");
  }
  reportLedger(state, engine);
}
BENCHMARK(BM_DryRunReply)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The floor: as many bytes as the largest ledger its case saved, written
// and synced. Runs after the measured cases.
void BM_PlainWriteFsync(benchmark::State& state) {
  const size_t bytes = floorBytes[state.range(0) != 0];
  const std::string data(bytes, 'x');
  const std::string path = scratchBase() + "/zel-engine-bench-plain";
  for (auto _ : state) {
    qx::support::UniqueFd fd = qx::support::openNoFollow(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    qx::support::writeAll(fd.get(), data);
    if (::fsync(fd.get()) != 0) {
      state.SkipWithError("fsync");
      break;
    }
  }
  ::unlink(path.c_str());
  state.counters["ledger_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PlainWriteFsync)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The floor of an admission itself: it must save twice (its audit entry,
// then the batch), and each durable replacement of the ledger is a new
// file written and synced, a rename and a directory sync.
void BM_TwoDurableReplaces(benchmark::State& state) {
  const size_t bytes = floorBytes[state.range(0) != 0];
  const std::string data(bytes, 'x');
  const std::string directory = scratchBase();
  const std::string path = directory + "/zel-engine-bench-replaced";
  for (auto _ : state) {
    for (int save = 0; save < 2; ++save) {
      qx::support::atomicWrite(path, data, 0600, true);
      bool opened = false;
      if (!qx::support::syncDirectory(directory, opened)) {
        state.SkipWithError("directory sync");
        break;
      }
    }
  }
  ::unlink(path.c_str());
  state.counters["ledger_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TwoDurableReplaces)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return qx::bench::runWithRatios(
      argc, argv,
      {{"BM_AdmitOneMessage/0/iterations:60/real_time",
        "BM_PlainWriteFsync/0/iterations:60/real_time"},
       {"BM_AdmitOneMessage/1/iterations:60/real_time",
        "BM_PlainWriteFsync/1/iterations:60/real_time"},
       {"BM_DryRunReply/0/iterations:60/real_time", "BM_PlainWriteFsync/0/iterations:60/real_time"},
       {"BM_DryRunReply/1/iterations:60/real_time", "BM_PlainWriteFsync/1/iterations:60/real_time"},
       {"BM_AdmitOneMessage/0/iterations:60/real_time",
        "BM_TwoDurableReplaces/0/iterations:60/real_time"},
       {"BM_AdmitOneMessage/1/iterations:60/real_time",
        "BM_TwoDurableReplaces/1/iterations:60/real_time"}},
      // The floors write as much as the measured cases left, so they run after them.
      {.interleave = false});
}
