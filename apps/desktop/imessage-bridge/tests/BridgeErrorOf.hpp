#pragma once

#include <string>

#include "imessage-bridge/BridgeCore/Models.hpp"

namespace zel::bridge::testing {

// The description of the BridgeError `f` throws, or "" when it throws none.
template <typename F>
std::string bridgeError(F&& f) {
  try {
    f();
  } catch (const BridgeError& e) {
    return e.description();
  }
  return "";
}

}  // namespace zel::bridge::testing
