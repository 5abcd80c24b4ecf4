// Any text either fails to decode as a ledger or decodes to a state whose
// canonical form decodes back to the same state.
// max_len: 1048576
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "imessage-bridge/BridgeCore/Models.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zel::bridge;
  State state;
  try {
    state = decodeText<State>(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const DecodeError&) {
    return 0;
  }
  const std::string encoded = canonical(state);
  if (!(decodeText<State>(encoded) == state)) std::abort();
  return 0;
}
