// One desktop-control request through the C boundary, on a fake desktop with
// a chat application: whatever the text, the answer is one JSON object with
// an "ok", and nothing throws or crashes on the way.
// max_len: 65536
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ChatScene.hpp"
#include "FuzzScratch.hpp"
#include "crew-helper/native/DesktopControl.hpp"
#include "crew-helper/native/Native.h"
#include "support/Json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The request is a C string: it ends at the first NUL.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto desktop = qx::fuzz::chatScene();
  qx::native::install(*desktop);
  char* raw = qx_native_muse_request(text.c_str());
  qx::native::uninstall();
  if (raw == nullptr) std::abort();
  const std::string answer(raw);
  qx_native_muse_free(raw);

  const auto parsed = qx::support::parseJson(answer);
  if (!parsed.is_object()) std::abort();
  const auto ok = parsed.find("ok");
  // Most answers say true or false; restore and focus_window say 1 or 0.
  if (ok == parsed.end() || !(ok->is_boolean() || *ok == 0 || *ok == 1)) std::abort();
  return 0;
}
