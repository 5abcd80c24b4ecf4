// qx-codesign: writes and checks `<file>.sig` code signatures.
//
//   qx-codesign sign --identifier ID [--cert PEM --key PEM] FILE
//   qx-codesign verify --identifier ID FILE
//
// sign seals FILE (and, inside a bundle, its Contents/Info.plist) under the
// identifier with the given identity (default: the build's signing identity).
// verify checks FILE on disk as the programs do (strict, chained to the
// compiled-in anchor, the build's team) and prints one line; exit 0 when
// valid, 1 when not, 2 on a usage error.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "crew-helper/ParentCheck.hpp"
#include "platform/linux/LinuxCodeSigning.hpp"
#include "platform/linux/SignatureFile.hpp"
#include "qx/SigningAnchor.hpp"
#include "support/Files.hpp"

namespace {

using namespace qx;

constexpr size_t kMaximumPem = 1 << 20;

int usage() {
  std::cerr << "usage: qx-codesign sign --identifier ID [--cert PEM --key PEM] FILE\n"
               "       qx-codesign verify --identifier ID FILE\n";
  return 2;
}

std::string readPem(const std::string& path) {
  bool truncated = false;
  std::string text = support::readRegularFile(path, kMaximumPem, truncated);
  if (truncated) throw std::runtime_error(path + " is too large");
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  std::string identifier, cert = QX_DEFAULT_SIGNING_CERT, key = QX_DEFAULT_SIGNING_KEY, file;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--identifier" && hasValue) {
      identifier = argv[++i];
    } else if (arg == "--cert" && hasValue && command == "sign") {
      cert = argv[++i];
    } else if (arg == "--key" && hasValue && command == "sign") {
      key = argv[++i];
    } else if (file.empty() && !arg.empty() && arg[0] != '-') {
      file = arg;
    } else {
      return usage();
    }
  }
  if (identifier.empty() || file.empty() || identifier.find('"') != std::string::npos) {
    return usage();
  }

  if (command == "sign") {
    try {
      const std::string content = platform::signing::encodeCodeDirectory(
          platform::signing::describeExecutable(file, identifier));
      const std::string signature =
          platform::signing::signContent(content, readPem(cert), readPem(key));
      support::atomicWrite(file + std::string(platform::signing::kSignatureSuffix), signature, 0644,
                           /*syncData=*/false);
    } catch (const std::exception& error) {
      std::cerr << "qx-codesign: cannot sign " << file << ": " << error.what() << "\n";
      return 1;
    }
    return 0;
  }
  if (command == "verify") {
    platform::LinuxCodeSigning signing{std::string(build::kSigningAnchorPem)};
    const auto wanted = signing.createRequirement(helper::requirementText(identifier));
    const auto code = wanted ? signing.staticCodeAt(file) : nullptr;
    const bool valid = code && signing.checkStaticValidity(*code, *wanted, /*strict=*/true);
    std::cout << file << ": " << (valid ? "valid signature, identifier " : "not validly signed as ")
              << identifier << "\n";
    return valid ? 0 : 1;
  }
  return usage();
}
