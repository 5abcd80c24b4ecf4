// The reply rewrite: valid UTF-8 in, valid UTF-8 out without any en or em
// dash, and rewriting again changes nothing.
// max_len: 65536
#include <cstdint>
#include <cstdlib>

#include "imessage-bridge/BridgeCore/Outbound.hpp"
#include "support/Text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text =
      qx::support::text::repairUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string out = zel::bridge::zelOutput(text);
  if (!qx::support::text::isValidUtf8(out)) std::abort();
  if (out.find("\u2013") != std::string::npos || out.find("\u2014") != std::string::npos) {
    std::abort();
  }
  if (zel::bridge::zelOutput(out) != out) std::abort();
  return 0;
}
