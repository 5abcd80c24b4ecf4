#pragma once

#include "platform/Desktop.hpp"
#include "support/Json.hpp"

namespace qx::native {

// Answers one desktop-control request (a JSON object) on `desktop`: the
// fixed gates first (bundle, permission, running, the owner idle, the
// element found again), then the operation. Every refusal is an answer
// {"ok": false, "error": code}; a platform failure, or a request field that
// cannot be converted, throws. One request at a time, in order with the main queue.
support::Json request(platform::Desktop& desktop, const support::Json& req);

}  // namespace qx::native
