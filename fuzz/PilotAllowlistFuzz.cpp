// The operator's allowlist file: its handles are read or refused, and any
// list read makes a contact pairing that validates, or is refused with a
// sentence.
// max_len: 65536
#include <cstdint>
#include <cstdlib>

#include "imessage-bridge/BridgeCore/Models.hpp"
#include "imessage-bridge/ZelIMessageBridge/Commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zel::bridge;
  std::vector<std::string> handles;
  try {
    handles =
        program::allowlistHandles(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const DecodeError&) {
    return 0;
  } catch (const qx::support::Json::exception&) {
    return 0;
  }
  try {
    Configuration::create(modes::kContact, handles, 1).validate();
  } catch (const BridgeError& error) {
    if (error.description().empty()) std::abort();
  }
  return 0;
}
