// Canonical encoding of a full ledger, beside a plain copy of the same
// number of bytes (the floor: the encoder cannot beat writing its output).
#include <benchmark/benchmark.h>

#include <cstring>

#include "FullLedger.hpp"
#include "common/RatioMain.hpp"

namespace {

using zel::bridge::bench::fullLedger;

// Built on the first call and then kept, so both benchmarks work from the same state.
const zel::bridge::State& ledger() {
  static const zel::bridge::State state = fullLedger();
  return state;
}

void BM_CanonicalFullLedger(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string encoded = zel::bridge::canonical(ledger());
    // The size is known only after encoding; the last one serves for the throughput.
    bytes = encoded.size();
    benchmark::DoNotOptimize(encoded.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["ledger_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CanonicalFullLedger)->Unit(benchmark::kMillisecond);

void BM_PlainCopySameBytes(benchmark::State& state) {
  // Encoded before the loop, so only the copy is timed.
  const std::string source = zel::bridge::canonical(ledger());
  for (auto _ : state) {
    // A new string each time, so allocation counts here as it does for the encoder's returned
    // string.
    std::string copy(source.size(), '\0');
    std::memcpy(copy.data(), source.data(), source.size());
    benchmark::DoNotOptimize(copy.data());
    // Makes the compiler treat the copied bytes as observed, so memcpy is not dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(source.size()) * state.iterations());
}
BENCHMARK(BM_PlainCopySameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Pairs the encoder with its floor by the names BENCHMARK registered.
  return qx::bench::runWithRatios(argc, argv, {{"BM_CanonicalFullLedger", "BM_PlainCopySameBytes"}});
}
