// The C boundary of desktop control: JSON text in, a malloc'd JSON text out.
#include "crew-helper/native/DesktopControl.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "crew-helper/native/Codes.hpp"
#include "crew-helper/native/Dispatcher.hpp"
#include "crew-helper/native/Elements.hpp"
#include "crew-helper/native/Native.h"
#include "support/Json.hpp"
#include "support/Text.hpp"

namespace qx::native {

using support::Json;

namespace {

// Not owned: whoever installed the desktop must keep it alive until after uninstall. The atomic
// protects the pointer, not the object behind it.
std::atomic<platform::Desktop*> installed{nullptr};

// Answers the request, or throws.
Json answer(platform::Desktop* desktop, std::string_view requestText) {
  Json req;
  try {
    req = support::parseJson(requestText);
  } catch (const std::bad_alloc&) {
    // Running out of memory is not the request's fault, so it goes on to respond and becomes
    // "native_exception", not "bad_request".
    throw;
  } catch (const std::exception&) {
    return refusal(error::kBadRequest);
  }
  if (!req.is_object()) return refusal(error::kBadRequest);
  // Tested after parsing, so malformed text answers "bad_request" even without a desktop.
  if (!desktop) return refusal(error::kNativeException);
  return request(*desktop, req);
}

// Returns null when malloc fails, so the C caller must be ready for a null answer.
char* copy(std::string_view text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace

void install(platform::Desktop& desktop) { installed.store(&desktop); }

void uninstall() { installed.store(nullptr); }

std::string respond(platform::Desktop* desktop, std::string_view requestText) {
  Json response;
  try {
    response = answer(desktop, requestText);
  } catch (...) {
    response = refusal(error::kNativeException);
  }
  try {
    std::string out = support::writeJson(response);
    if (support::text::isValidUtf8(out)) return out;
  } catch (...) {
    // falls through to the fixed answer
  }
  return std::string(kBadOutputResponse);
}

}  // namespace qx::native

// The result belongs to the caller, who returns it through qx_native_muse_free. The catch is
// needed because respond can still throw while allocating its fixed answer, and no exception may
// cross into C.
extern "C" char* qx_native_muse_request(const char* request_json) {
  try {
    const std::string_view text = request_json ? request_json : "";
    return qx::native::copy(qx::native::respond(qx::native::installed.load(), text));
  } catch (...) {
    return qx::native::copy(qx::native::kBadOutputResponse);
  }
}

extern "C" void qx_native_muse_free(char* response) { std::free(response); }
