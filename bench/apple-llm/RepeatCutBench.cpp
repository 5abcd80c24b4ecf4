// repeatCut over a few megabytes of generated model output (prose, fenced
// code, tables) against the floor it cannot beat: one plain pass of the same
// ICU character break iterator over the same bytes. Target: at most 2x.

#include <benchmark/benchmark.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "apple-llm/RepeatCut.hpp"
#include "common/RatioMain.hpp"

namespace {

constexpr size_t kTargetBytes = 4 << 20;

// Text with no repeats: every sentence, code line and row carries a running
// number, so repeatCut has to read all of it.
std::string generateText() {
  static const std::vector<std::string> kWords = {
      "the",   "model",  "answer", "reply",     "booking", "flight", "hotel",  "café",
      "naïve", "Größe",  "owner",  "calendar",  "request", "window", "draft",  "message",
      "quick", "review", "update", "confirmed", "zürich",  "señor",  "東京",   "😀",
      "price", "ticket", "rooms",  "evening",   "morning", "table",  "column", "value"};
  std::mt19937 random(42);
  auto word = [&] { return kWords[random() % kWords.size()]; };
  std::string text;
  size_t serial = 0;
  while (text.size() < kTargetBytes) {
    // A paragraph of prose.
    for (int s = 0; s < 6; ++s) {
      std::string sentence = "Item " + std::to_string(++serial);
      const int words = 6 + static_cast<int>(random() % 12);
      for (int w = 0; w < words; ++w) sentence += " " + word();
      sentence += "!?."[random() % 3];
      text += sentence + " ";
    }
    text += "\n\n";
    // A fenced code block.
    text += "```python\n";
    for (int l = 0; l < 8; ++l) {
      text += "    value_" + std::to_string(++serial) + " = compute(\"" + word() + "\", " +
              std::to_string(random() % 1000) + ")\n";
      if (l % 3 == 2) text += "}\n\n";
    }
    text += "```\n\n";
    // A table with a header and a separator.
    text += "| Name | Count | Note |\n|---|---:|---|\n";
    for (int r = 0; r < 5; ++r) {
      text += "| " + word() + " " + std::to_string(++serial) + " | " +
              std::to_string(random() % 100) + " | " + word() + " " + word() + " |\n";
    }
    text += "\n";
  }
  return text;
}

const std::string& sampleText() {
  static const std::string text = [] {
    std::string generated = generateText();
    if (qx::llm::repeatCut(generated)) {
      std::fprintf(stderr, "generated text repeats itself; the benchmark would stop early\n");
      std::abort();
    }
    return generated;
  }();
  return text;
}

void BM_GraphemePass(benchmark::State& state) {
  const std::string& text = sampleText();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) {
    state.SkipWithError("ICU");
    return;
  }
  size_t characters = 0;
  for (auto _ : state) {
    iterator->setText(utext, status);
    characters = 0;
    for (int32_t b = iterator->first(); (b = iterator->next()) != icu::BreakIterator::DONE;) {
      ++characters;
    }
    benchmark::DoNotOptimize(characters);
  }
  utext_close(utext);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["characters"] = static_cast<double>(characters);
}
BENCHMARK(BM_GraphemePass)->Unit(benchmark::kMillisecond);

void BM_RepeatCut(benchmark::State& state) {
  const std::string& text = sampleText();
  for (auto _ : state) {
    auto cut = qx::llm::repeatCut(text);
    benchmark::DoNotOptimize(cut);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RepeatCut)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::printf("text: %zu bytes (target: repeatCut at most 2x the plain pass)\n",
              sampleText().size());
  return qx::bench::runWithRatios(argc, argv, {{"BM_RepeatCut", "BM_GraphemePass"}});
}
