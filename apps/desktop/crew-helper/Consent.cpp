/*
 * Decides from a small JSON file whether work may go ahead, and answers false as soon as one check
 * does not pass. The file is opened once, and its owner, mode, type and size are judged on that
 * descriptor, so the bytes parsed are from the very file that was checked.
 */
#include "crew-helper/Consent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "crew-helper/JsonFields.hpp"
#include "support/Files.hpp"
#include "support/Json.hpp"

namespace qx::helper {

namespace {
constexpr const char* kSchemaVersion = "schemaVersion";
constexpr const char* kEnabled = "enabled";
constexpr const char* kAuthorizationGeneration = "authorizationGeneration";
constexpr const char* kDesktopControl = "desktopControl";
}  // namespace

bool consent(const std::string& dataDir, uint64_t generation, bool desktop) {
  // O_NONBLOCK matters for a FIFO under this name: opening it would otherwise wait for a writer
  // before fstat could reject it.
  const support::UniqueFd fd =
      support::openNoFollow(support::joinPath(dataDir, kConsentFileName), O_RDONLY | O_NONBLOCK);
  if (!fd) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0 ||
      !S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(kMaximumConsent)) {
    return false;
  }
  // The spare byte exposes growth after fstat: a file now over 16384 bytes reads as 16385 and is
  // refused, not parsed cut short.
  char buffer[kMaximumConsent + 1];
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n < 1 || n > static_cast<ssize_t>(kMaximumConsent)) return false;

  support::Json file;
  try {
    file = support::parseJson(std::string_view(buffer, static_cast<size_t>(n)));
  } catch (const std::exception&) {
    return false;
  }
  if (!file.is_object()) return false;
  const auto member = [&file](const char* name) -> const support::Json* {
    const auto found = file.find(name);
    return found == file.end() ? nullptr : &*found;
  };
  const support::Json* schema = member(kSchemaVersion);
  const support::Json* enabled = member(kEnabled);
  const support::Json* granted = member(kAuthorizationGeneration);
  if (!schema || !schema->is_number_integer() || schema->get<int64_t>() != 1) return false;
  if (!enabled || !enabled->is_boolean() || !enabled->get<bool>()) return false;
  // The match is exact: consent given for generation 4 does not cover 5.
  if (!granted || uint64Number(*granted) != generation) return false;
  if (!desktop) return true;
  const support::Json* control = member(kDesktopControl);
  return control && control->is_boolean() && control->get<bool>();
}

}  // namespace qx::helper
