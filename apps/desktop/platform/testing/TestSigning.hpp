#pragma once

// Signing identities for tests, made with the openssl command line: leaves
// with a chosen team (subject OU) issued by the build's development CA, and
// unrelated CAs. Test-only; the build's own identity lives in <build>/signing.

#include <string>

#include "support/Files.hpp"
#include "support/Process.hpp"

namespace qx::platform::testing {

struct Identity {
  std::string certificate;  // PEM path
  std::string key;          // PEM path
};

inline bool runOpenssl(const std::vector<std::string>& args) {
  support::ProcessOptions options;
  options.path = "/usr/bin/openssl";
  options.args = args;
  options.err = support::ProcessOptions::Output::kDiscard;
  options.out = support::ProcessOptions::Output::kDiscard;
  const auto result = support::runProcess(options);
  return result.exited && result.status == 0;
}

// A self-signed CA in `dir` named `name` (name.pem, name.key).
inline Identity makeAuthority(const std::string& dir, const std::string& name) {
  Identity ca{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  runOpenssl({"req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
              "-noenc", "-days", "30", "-subj", "/CN=" + name, "-addext",
              "basicConstraints=critical,CA:TRUE", "-keyout", ca.key, "-out", ca.certificate});
  return ca;
}

// A leaf whose subject OU is `team`, issued by `issuer`.
inline Identity makeLeaf(const std::string& dir, const std::string& name, const std::string& team,
                         const Identity& issuer) {
  Identity leaf{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  const std::string request = dir + "/" + name + ".csr";
  runOpenssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-noenc",
              "-subj", "/O=Test/OU=" + team + "/CN=" + name, "-keyout", leaf.key, "-out", request});
  runOpenssl({"x509", "-req", "-in", request, "-CA", issuer.certificate, "-CAkey", issuer.key,
              "-set_serial", "7", "-days", "30", "-out", leaf.certificate});
  return leaf;
}

// The build's development signing identity.
inline Identity buildAuthority(const std::string& signingDir) {
  return {signingDir + "/ca.pem", signingDir + "/ca.key"};
}
inline Identity buildLeaf(const std::string& signingDir) {
  return {signingDir + "/leaf.pem", signingDir + "/leaf.key"};
}

inline std::string readText(const std::string& path) {
  bool truncated = false;
  return support::readRegularFile(path, 1 << 20, truncated);
}

}  // namespace qx::platform::testing
