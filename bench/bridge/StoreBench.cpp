// The state store on a ledger at every list bound: a save (encode, seal,
// write a new file, fsync it, rename, fsync the directory) against a plain
// write + fsync of the same number of bytes in the same directory, and a
// load against a plain read of the same file.
//
// The files go to $TMPDIR, or /var/tmp (usually on disk, unlike /tmp on
// some systems): syncs on a memory file system would measure nothing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "FullLedger.hpp"
#include "common/RatioMain.hpp"
#include "imessage-bridge/BridgeCore/StateStore.hpp"
#include "support/Files.hpp"

namespace {

using zel::bridge::State;
using zel::bridge::StateStore;
using zel::bridge::bench::fullLedger;

const State& ledger() {
  static const State state = fullLedger();
  return state;
}

// One scratch directory for the whole run, removed at exit.
class Scratch {
 public:
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/var/tmp") +
                          "/zel-store-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    directory_ = pattern;
    store_ = std::make_unique<StateStore>(directory_ + "/state", qx::support::randomBytes(32));
  }
  ~Scratch() {
    store_.reset();
    std::filesystem::remove_all(directory_);
  }
  StateStore& store() { return *store_; }
  std::string path(const char* name) const { return store_->directory() + "/" + name; }

 private:
  std::string directory_;
  std::unique_ptr<StateStore> store_;
};

Scratch& scratch() {
  static Scratch instance;
  return instance;
}

size_t ledgerFileSize() {
  static const size_t size = [] {
    scratch().store().save(ledger());
    return static_cast<size_t>(std::filesystem::file_size(scratch().path("ledger.aesgcm")));
  }();
  return size;
}

void BM_StoreSave(benchmark::State& state) {
  const size_t bytes = ledgerFileSize();
  for (auto _ : state) scratch().store().save(ledger());
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StoreSave)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainWriteFsync(benchmark::State& state) {
  const std::string data(ledgerFileSize(), 'x');
  const std::string path = scratch().path("plain");
  for (auto _ : state) {
    qx::support::UniqueFd fd = qx::support::openNoFollow(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd) {
      state.SkipWithError("open");
      break;
    }
    qx::support::writeAll(fd.get(), data);
    if (::fsync(fd.get()) != 0) {
      state.SkipWithError("fsync");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(data.size()) * state.iterations());
}
BENCHMARK(BM_PlainWriteFsync)->Unit(benchmark::kMillisecond)->UseRealTime();

// Where a save's time goes, to read the ratio: the CPU part (canonical
// encoding and sealing) and the crash-safe replacement of the same bytes
// (new 0600 file, fsync, rename, directory fsync) without either.
void BM_EncodeAndSeal(benchmark::State& state) {
  const qx::support::Bytes key = qx::support::randomBytes(32);
  for (auto _ : state) {
    qx::support::Bytes sealed = qx::support::sealAesGcm(key, zel::bridge::canonical(ledger()));
    benchmark::DoNotOptimize(sealed.data());
  }
}
BENCHMARK(BM_EncodeAndSeal)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AtomicReplaceSameBytes(benchmark::State& state) {
  const std::string data(ledgerFileSize(), 'x');
  const std::string path = scratch().path("replaced");
  const std::string directory = scratch().store().directory();
  for (auto _ : state) {
    qx::support::atomicWrite(path, data, 0600, true);
    bool opened = false;
    if (!qx::support::syncDirectory(directory, opened)) {
      state.SkipWithError("directory sync");
      break;
    }
  }
}
BENCHMARK(BM_AtomicReplaceSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreLoad(benchmark::State& state) {
  const size_t bytes = ledgerFileSize();
  scratch().store().save(ledger());
  const std::string generation = ledger().generation;
  for (auto _ : state) {
    State loaded = scratch().store().load(generation);
    benchmark::DoNotOptimize(loaded.audit.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_StoreLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainRead(benchmark::State& state) {
  const size_t bytes = ledgerFileSize();
  const std::string path = scratch().path("ledger.aesgcm");
  for (auto _ : state) {
    qx::support::UniqueFd fd = qx::support::openNoFollow(path, O_RDONLY);
    bool truncated = false;
    std::string data = qx::support::readAll(fd.get(), bytes + 1, truncated);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return qx::bench::runWithRatios(
      argc, argv,
      {{"BM_StoreSave/real_time", "BM_PlainWriteFsync/real_time"},
       {"BM_AtomicReplaceSameBytes/real_time", "BM_PlainWriteFsync/real_time"},
       {"BM_StoreLoad/real_time", "BM_PlainRead/real_time"}});
}
