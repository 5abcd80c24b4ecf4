#pragma once

#include <sys/types.h>

#include <string>

#include "support/testing/TempDir.hpp"

namespace qx::platform::testing {

// A software TPM 2.0 for one test: Debian's swtpm on a unix socket with a
// state directory of its own (so two of them are two different TPMs), never
// the machine's. Stopped when this object goes away.
class SoftwareTpm {
 public:
  // Throws std::runtime_error when swtpm cannot be started.
  SoftwareTpm();
  ~SoftwareTpm();
  SoftwareTpm(const SoftwareTpm&) = delete;
  SoftwareTpm& operator=(const SoftwareTpm&) = delete;

  // The TCTI configuration that reaches it ("swtpm:path=…").
  std::string tcti() const { return "swtpm:path=" + socket_; }

  // Its dictionary-attack state, read with tpm2-tools: failed
  // authorisations counted so far, and how many it allows.
  unsigned lockoutCounter() const;
  unsigned maxAuthFail() const;

 private:
  void stop();
  std::string variableProperties() const;
  unsigned property(const std::string& listing, const std::string& name) const;

  support::testing::TempDir directory_{"qx-swtpm"};
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace qx::platform::testing
