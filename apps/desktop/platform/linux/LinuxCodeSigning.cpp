#include "platform/linux/LinuxCodeSigning.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/linux/SignatureFile.hpp"
#include "support/Files.hpp"
#include "support/Json.hpp"

namespace qx::platform {

namespace {

using signing::CodeDirectory;

struct Requirement final : CodeRequirement {
  std::string identifier;
  std::string team;
};

struct Running final : RunningCode {
  support::UniqueFd image;  // what runs
  std::string path;         // where it was started from
};

struct OnDisk final : StaticCode {
  std::string path;
};

// Reads a quoted value up to the next quotation mark; no escapes exist in
// the form, so a value cannot hold one.
bool quoted(std::string_view& text, std::string& value) {
  if (text.empty() || text.front() != '"') return false;
  const size_t end = text.find('"', 1);
  if (end == std::string_view::npos || end == 1) return false;
  value = std::string(text.substr(1, end - 1));
  if (value.find('\\') != std::string::npos) return false;
  text.remove_prefix(end + 1);
  return true;
}

bool literal(std::string_view& text, std::string_view expected) {
  if (text.substr(0, expected.size()) != expected) return false;
  text.remove_prefix(expected.size());
  return true;
}

std::unique_ptr<RunningCode> openRunning(const std::string& procDirectory) {
  const int dir = ::open(procDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return nullptr;
  const support::UniqueFd process(dir);
  auto code = std::make_unique<Running>();
  // /proc/<pid>/exe is a link by nature: it must be followed to reach the image.
  code->image = support::UniqueFd(::openat(process.get(), "exe", O_RDONLY | O_CLOEXEC));
  if (!code->image) return nullptr;
  char target[PATH_MAX];
  const ssize_t length = ::readlinkat(process.get(), "exe", target, sizeof target);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof target || target[0] != '/') {
    return nullptr;
  }
  code->path.assign(target, static_cast<size_t>(length));
  return code;
}

// The verified code directory bytes of the signature beside `path`, when the
// signer chains to the anchor and carries the team.
std::optional<std::string> signedDirectory(const std::string& path, const Requirement& requirement,
                                           const std::string& anchorPem) {
  const auto signature = signing::readSignatureFile(path);
  if (!signature) return std::nullopt;
  auto verified = signing::verifySignature(*signature, anchorPem);
  if (!verified || verified->leafOrganizationalUnit != requirement.team) return std::nullopt;
  return std::move(verified->content);
}

}  // namespace

LinuxCodeSigning::LinuxCodeSigning(std::string anchorPem) : anchorPem_(std::move(anchorPem)) {}

std::unique_ptr<RunningCode> LinuxCodeSigning::guestWithPid(int32_t pid) {
  if (pid <= 0) return nullptr;
  return openRunning("/proc/" + std::to_string(pid));
}

std::unique_ptr<RunningCode> LinuxCodeSigning::self() { return openRunning("/proc/self"); }

std::unique_ptr<CodeRequirement> LinuxCodeSigning::createRequirement(std::string_view text) {
  auto requirement = std::make_unique<Requirement>();
  if (!literal(text, "identifier ") || !quoted(text, requirement->identifier) ||
      !literal(text, " and anchor apple generic and certificate leaf[subject.OU] = ") ||
      !quoted(text, requirement->team) || !text.empty()) {
    return nullptr;
  }
  return requirement;
}

bool LinuxCodeSigning::checkValidity(const RunningCode& code, const CodeRequirement& requirement) {
  const auto* running = dynamic_cast<const Running*>(&code);
  const auto* wanted = dynamic_cast<const Requirement*>(&requirement);
  if (!running || !wanted) return false;
  const auto content = signedDirectory(running->path, *wanted, anchorPem_);
  if (!content) return false;
  try {
    // The image that runs, read from its start whatever an earlier check did.
    if (::lseek(running->image.get(), 0, SEEK_SET) != 0) return false;
    const support::Json directory = support::parseJson(*content);
    if (!directory.is_object() || directory.size() != 3) return false;
    const auto info = directory.find("info");
    if (info == directory.end() || !(info->is_null() || info->is_string())) return false;
    CodeDirectory expected;
    expected.executable = signing::sha256HexOfFile(running->image.get());
    expected.identifier = wanted->identifier;
    if (info->is_string()) expected.info = info->get<std::string>();
    return signing::encodeCodeDirectory(expected) == *content;
  } catch (const std::exception&) {
    return false;
  }
}

std::unique_ptr<StaticCode> LinuxCodeSigning::staticCodeAt(const std::string& path) {
  if (path.empty()) return nullptr;
  auto onDisk = std::make_unique<OnDisk>();
  onDisk->path = path;
  return onDisk;
}

std::unique_ptr<StaticCode> LinuxCodeSigning::staticCode(const RunningCode& code) {
  const auto* running = dynamic_cast<const Running*>(&code);
  return running ? staticCodeAt(running->path) : nullptr;
}

bool LinuxCodeSigning::checkStaticValidity(const StaticCode& code,
                                           const CodeRequirement& requirement, bool strict) {
  const auto* onDisk = dynamic_cast<const OnDisk*>(&code);
  const auto* wanted = dynamic_cast<const Requirement*>(&requirement);
  if (!onDisk || !wanted) return false;
  const auto content = signedDirectory(onDisk->path, *wanted, anchorPem_);
  if (!content) return false;
  try {
    CodeDirectory actual = signing::describeExecutable(onDisk->path, wanted->identifier);
    if (!strict) {
      // Without strict validation the sealed Info.plist is taken as signed.
      const support::Json directory = support::parseJson(*content);
      const auto info = directory.is_object() ? directory.find("info") : directory.end();
      if (info == directory.end()) return false;
      actual.info = info->is_string() ? std::optional(info->get<std::string>()) : std::nullopt;
    }
    return signing::encodeCodeDirectory(actual) == *content;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace qx::platform
