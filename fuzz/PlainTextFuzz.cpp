// The archived-body reader never fails and only ever gives short, valid text.
// max_len: 300000
#include <cstdint>
#include <cstdlib>

#include "imessage-bridge/BridgeCore/ChatStore.hpp"
#include "support/Text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = zel::bridge::ChatStore::plainText(data, size);
  if (text && (text->empty() || text->size() > 4096 || !qx::support::text::isValidUtf8(*text))) {
    std::abort();
  }
  return 0;
}
