#pragma once

#include <cstdint>
#include <string>

#include "crew-helper/Protocol.hpp"

namespace qx::helper {

// What the start-up handshake fixed for the rest of the run. Every request
// envelope is checked against it. Written once before the request loop
// starts, read-only afterwards.
struct Session {
  int64_t protocolVersion = kProtocolVersion;
  std::string token;        // 64 characters; every later frame carries it
  uint64_t generation = 0;  // authorization generation, compared with consent
  std::string dataDir;
  std::string ownedRegistry;
  std::string instanceId;
  int32_t parentPid = 0;
  uint64_t parentStartSec = 0;
  uint64_t parentStartUsec = 0;
};

}  // namespace qx::helper
