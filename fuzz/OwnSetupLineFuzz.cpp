// The --own-setup request line: either the settings sentence, or a handle
// that pairing in "own" mode accepts or refuses with a sentence.
// max_len: 2048
#include <cstdint>
#include <cstdlib>

#include "imessage-bridge/BridgeCore/Models.hpp"
#include "imessage-bridge/ZelIMessageBridge/Commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zel::bridge;
  std::string handle;
  try {
    handle = program::setupHandle(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const BridgeError& error) {
    if (error.description() != program::messages::kSettingsHandle) std::abort();
    return 0;
  }
  try {
    const Configuration c = Configuration::create(modes::kOwn, {handle}, 1);
    c.validate();
    if (c.handles.size() != 1 || c.handles[0].size() > kMaxHandleBytes) std::abort();
  } catch (const BridgeError&) {
  }
  return 0;
}
