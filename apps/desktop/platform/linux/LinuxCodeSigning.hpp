#pragma once

#include <string>

#include "platform/CodeSigning.hpp"

namespace qx::platform {

// Code signing over `<executable>.sig` files (see linux/SignatureFile.hpp).
// The running code of a process is what /proc/<pid>/exe opens (the image
// that runs, even if its path was replaced since) together with the path it
// names; its static code is the file at that path now.
//
// Requirements: exactly the form
//   identifier "<id>" and anchor apple generic and certificate leaf[subject.OU] = "<team>"
// where "anchor apple generic" means "chains to the anchor this object was
// made with". Any other text does not compile.
class LinuxCodeSigning final : public CodeSigning {
 public:
  // `anchorPem`: the certificate(s) every accepted signature chains to; the
  // programs pass the one compiled in.
  explicit LinuxCodeSigning(std::string anchorPem);

  std::unique_ptr<RunningCode> guestWithPid(int32_t pid) override;
  std::unique_ptr<RunningCode> self() override;
  std::unique_ptr<CodeRequirement> createRequirement(std::string_view text) override;
  bool checkValidity(const RunningCode& code, const CodeRequirement& requirement) override;
  std::unique_ptr<StaticCode> staticCodeAt(const std::string& path) override;
  std::unique_ptr<StaticCode> staticCode(const RunningCode& code) override;
  bool checkStaticValidity(const StaticCode& code, const CodeRequirement& requirement,
                           bool strict) override;

 private:
  std::string anchorPem_;
};

}  // namespace qx::platform
