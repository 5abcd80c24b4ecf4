/*
 * Decides whether the helper may run under its parent by checking code signatures against one
 * requirement text that varies only in the identifier. verifyParent has verify check the parent
 * first, as running code and then as its file, and afterwards checks the helper's own file. The
 * first step that fails returns false, so later steps can rely on what earlier ones produced.
 */
#include "crew-helper/ParentCheck.hpp"

#include <unistd.h>

#include "crew-helper/BundleKeys.hpp"
#include "crew-helper/Protocol.hpp"
#include "qx/BuildConfig.hpp"

namespace qx::helper {

namespace {
// The strict-validation flag of static checks.
constexpr bool kStrictValidate = true;
}  // namespace

std::string requirementText(std::string_view identifier) {
  return "identifier \"" + std::string(identifier) +
         "\" and anchor apple generic and certificate leaf[subject.OU] = \"" +
         std::string(build::kTeamIdentifier) + "\"";
}

bool verify(platform::CodeSigning& signing, const platform::RunningCode* code,
            std::string_view identifier) {
  if (code == nullptr) return false;
  const auto requirement = signing.createRequirement(requirementText(identifier));
  if (!requirement) return false;
  if (!signing.checkValidity(*code, *requirement)) return false;
  const auto onDisk = signing.staticCode(*code);
  if (!onDisk) return false;
  return signing.checkStaticValidity(*onDisk, *requirement, kStrictValidate);
}

bool verifyParent(platform::CodeSigning& signing, const support::Json& information) {
  const std::string desktop = desktopIdentifier();
  const std::string* allowed = infoString(information, info::kAllowedParentIdentifier);
  // A missing entry passes: the check below uses `desktop`, not the bundle's value.
  if (allowed && *allowed != desktop) return false;

  const pid_t parent = ::getppid();
  const auto code = signing.guestWithPid(parent);
  // The parent may have ended and its pid been reused before the lookup.
  if (::getppid() != parent) return false;
  if (!verify(signing, code.get(), desktop)) return false;

  // Integrity self-check: this helper's own code on disk.
  const auto self = signing.self();
  if (!self) return false;
  const auto requirement = signing.createRequirement(requirementText(helperIdentifier()));
  // When no requirement could be created, onDisk stays null and the return stops before
  // dereferencing it.
  const auto onDisk = requirement ? signing.staticCode(*self) : nullptr;
  return onDisk && signing.checkStaticValidity(*onDisk, *requirement, kStrictValidate);
}

}  // namespace qx::helper
