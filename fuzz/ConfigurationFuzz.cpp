// config.json as read at start: decoding either fails, or gives a pairing
// whose validation either fails with a sentence or accepts exactly a
// pairing that encodes and decodes back to itself.
// max_len: 65536
#include <cstdint>
#include <cstdlib>

#include "imessage-bridge/BridgeCore/Models.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zel::bridge;
  Configuration c;
  try {
    c = decodeText<Configuration>(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const DecodeError&) {
    return 0;
  }
  try {
    c.validate();
  } catch (const BridgeError& error) {
    if (error.description().empty()) std::abort();
    return 0;
  }
  if (c.handles.empty() || c.handles.size() > kMaxHandles) std::abort();
  if (!(decodeText<Configuration>(canonical(c)) == c)) std::abort();
  return 0;
}
