#pragma once

// One line of the owned-process registry, as the team engine writes it.

#include <string>

#include "crew-helper/OwnedRegistry.hpp"
#include "support/Json.hpp"

namespace qx::helper::testing {

inline std::string registryLine(const ProcessIdentity& process, const ProcessIdentity& parent) {
  return support::writeJson(support::Json{{"pid", process.pid},
                                          {"startSec", process.startSec},
                                          {"startUsec", process.startUsec},
                                          {"parentPid", parent.pid},
                                          {"parentStartSec", parent.startSec},
                                          {"parentStartUsec", parent.startUsec}}) +
         "\n";
}

}  // namespace qx::helper::testing
