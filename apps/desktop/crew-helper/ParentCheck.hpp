#pragma once

#include <string>
#include <string_view>

#include "platform/CodeSigning.hpp"
#include "support/Json.hpp"

namespace qx::helper {

// identifier "<identifier>" and anchor apple generic and certificate
// leaf[subject.OU] = "<team identifier>"
std::string requirementText(std::string_view identifier);

// Whether `code` (absent: false) is signed by the team with `identifier`,
// both as it runs and as it is on disk (strict).
bool verify(platform::CodeSigning& signing, const platform::RunningCode* code,
            std::string_view identifier);

// True only when the parent process is the signed desktop app and this
// helper's own signature holds. `information` is the helper's bundle
// dictionary: its "QXTeamAllowedParentIdentifier" may only restate the
// desktop app's identifier.
bool verifyParent(platform::CodeSigning& signing, const support::Json& information);

}  // namespace qx::helper
