#pragma once

// The code signature of a Linux executable: a file `<executable>.sig` beside
// it holding a DER CMS SignedData with its content embedded. The content is
// the code directory, canonical JSON
//   {"executable":"<sha256 hex>","identifier":"<id>","info":"<sha256 hex>"|null}
// where "info" seals the enclosing bundle's Contents/Info.plist (null when
// the executable is not at <bundle>/Contents/MacOS/<name> with that file).
// Readable with stock tools: `openssl cms -verify -inform DER -in E.sig`.

#include <optional>
#include <string>
#include <string_view>

#include "support/Crypto.hpp"

namespace qx::platform::signing {

inline constexpr std::string_view kSignatureSuffix = ".sig";
// Largest signature file read.
inline constexpr size_t kMaximumSignature = 1 << 20;

struct CodeDirectory {
  std::string executable;           // SHA-256 hex of the executable's bytes
  std::string identifier;           // signing identifier
  std::optional<std::string> info;  // SHA-256 hex of the bundle's Info.plist
};

// The exact bytes a signature carries for `directory`.
std::string encodeCodeDirectory(const CodeDirectory& directory);

// The Info.plist that seals with `executablePath` when it lies in a bundle:
// <bundle>/Contents/Info.plist for <bundle>/Contents/MacOS/<name>.
std::optional<std::string> sealedInfoPath(const std::string& executablePath);

// SHA-256 hex of what `fd` reads from its current position to the end.
// Throws std::system_error when reading fails.
std::string sha256HexOfFile(int fd);

// The code directory of the executable at `path` as it is on disk now.
// Throws std::system_error when a file cannot be read.
CodeDirectory describeExecutable(const std::string& path, std::string_view identifier);

// Signs `content` with the PEM certificate (leaf first, then any
// intermediates) and PEM private key: DER CMS SignedData, content embedded,
// binary. Throws std::runtime_error with OpenSSL's reason when it cannot.
std::string signContent(std::string_view content, const std::string& certificatePem,
                        const std::string& privateKeyPem);

// What a verified signature proves.
struct Signed {
  std::string content;
  std::string leafOrganizationalUnit;  // the signer's subject OU ("" when none or several)
};

// Verifies DER CMS `signature` against `anchorPem`: one signer whose
// certificate chains to the anchor (any purpose), a valid signature over the
// embedded content. Nothing on any failure.
std::optional<Signed> verifySignature(std::string_view signature, std::string_view anchorPem);

// Reads `<executablePath>.sig` as a trusted file (no final link, regular, at
// most kMaximumSignature bytes). Nothing when it cannot.
std::optional<std::string> readSignatureFile(const std::string& executablePath);

}  // namespace qx::platform::signing
