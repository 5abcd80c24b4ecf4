#pragma once

#include <string>
#include <string_view>

#include "platform/Desktop.hpp"

// The desktop behind qx_native_muse_request (Native.h).
//
// The program's main installs its desktop backend once, before the first
// request can arrive, and keeps it alive until no request can come any more;
// a test installs a fake the same way and uninstalls it before the fake goes.
// Every request, like every call into the installed desktop, runs one at a
// time, in order with the main queue; install and uninstall must not run while a
// request does. Without an installed desktop every request that gets past
// parsing answers "native_exception".
namespace qx::native {

void install(platform::Desktop& desktop);
void uninstall();

// One request as qx_native_muse_request runs it: JSON text in, compact JSON
// text out, never throwing for anything the request or the desktop does.
// Text that is not a JSON object answers "bad_request"; an exception while
// answering, "native_exception"; an answer that cannot be encoded as UTF-8
// JSON, {"ok":false,"error":"native_bad_output"}. `desktop` may be null.
std::string respond(platform::Desktop* desktop, std::string_view requestText);

}  // namespace qx::native
