// The repetition cut answers for any bytes, and never past the text's end.
// max_len: 1048576
#include <cstdint>
#include <cstdlib>

#include "apple-llm/RepeatCut.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cut = qx::llm::repeatCut(text);
  if (cut && *cut > size) std::abort();  // a character takes at least one byte
  // Reading through small windows must not change the answer.
  if (qx::llm::detail::repeatCut(text, 64) != cut) std::abort();
  return 0;
}
