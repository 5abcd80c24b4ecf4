#pragma once

// Stands for the system's code-signing services: finding the running code of
// a process, compiling a code requirement, checking running code and its
// on-disk code against a requirement. No policy lives here; callers build the
// requirement and decide what a failed check means.
//
// Every call answers "nothing" or false on failure; none throws. Safe to call
// from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qx::platform {

// Opaque handles; only the CodeSigning that made them can read them.
class RunningCode {
 public:
  virtual ~RunningCode() = default;
};
class StaticCode {
 public:
  virtual ~StaticCode() = default;
};
class CodeRequirement {
 public:
  virtual ~CodeRequirement() = default;
};

class CodeSigning {
 public:
  virtual ~CodeSigning() = default;

  // The running code of process `pid` (a guest lookup by pid), or nothing.
  virtual std::unique_ptr<RunningCode> guestWithPid(int32_t pid) = 0;

  // The running code of this process.
  virtual std::unique_ptr<RunningCode> self() = 0;

  // Compiles a requirement text; nothing when the text is not one the
  // implementation understands.
  virtual std::unique_ptr<CodeRequirement> createRequirement(std::string_view text) = 0;

  // Whether the code as it runs now satisfies `requirement`.
  virtual bool checkValidity(const RunningCode& code, const CodeRequirement& requirement) = 0;

  // The on-disk code at `path`, or nothing.
  virtual std::unique_ptr<StaticCode> staticCodeAt(const std::string& path) = 0;

  // The on-disk code the running code was started from, or nothing.
  virtual std::unique_ptr<StaticCode> staticCode(const RunningCode& code) = 0;

  // Whether the on-disk code is intact and satisfies `requirement`; `strict`
  // also requires every sealed resource to match.
  virtual bool checkStaticValidity(const StaticCode& code, const CodeRequirement& requirement,
                                   bool strict) = 0;
};

}  // namespace qx::platform
