/*
 * Decides whether the files named in a request may be attached, and turns accepted ones into file
 * URLs. Each entry passes the same sequence: the path's shape, an open that follows no link, then
 * metadata and bytes taken from that one descriptor, and last the size and SHA-256. The first
 * failure ends the whole check without URLs, so a caller gets all of the files or none. The
 * contents are dropped after each entry; only URLs are handed on.
 */
#include "crew-helper/native/Attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <system_error>

#include "crew-helper/native/Codes.hpp"
#include "crew-helper/native/Fields.hpp"
#include "support/Crypto.hpp"
#include "support/Files.hpp"

namespace qx::native {

using support::Json;

namespace {

// Leaves checkAttachments as an exception, so respond answers "native_exception" for it and not
// "bad_attachments".
class NotAnObject : public std::runtime_error {
 public:
  NotAnObject() : std::runtime_error("attachment entry is not an object") {}
};

// The file's bytes when it is a private regular file of this user of an
// allowed size; nothing otherwise. Reads one byte past the limit so that a
// file grown since the check shows.
std::optional<std::string> privateContents(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  // The mask 077 refuses any group or other permission bit: 0600 passes, while 0640 leaves 040 and
  // fails. Empty files are refused too.
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0 ||
      info.st_size <= 0 || info.st_size > kMaxAttachmentBytes) {
    return std::nullopt;
  }
  try {
    bool truncated = false;
    return support::readAll(fd, static_cast<size_t>(kMaxAttachmentBytes) + 1, truncated);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

bool keepsInUrl(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The slash is kept so that directory separators survive. The percent sign is not in the list,
  // so a literal one becomes %25 and cannot be read as an escape.
  return std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

}  // namespace

std::string removingLastComponent(std::string_view path) {
  if (path.find('/') == std::string_view::npos) return "";
  return support::parentPath(path);
}

std::string fileUrl(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const char ch : path) {
    // Without the unsigned conversion, a byte such as 0xC3 could be negative and index outside
    // kHex. As unsigned it gives 12 and 3, written as %C3.
    const auto c = static_cast<unsigned char>(ch);
    if (keepsInUrl(c)) {
      url.push_back(ch);
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 0xF]);
    }
  }
  return url;
}

AttachmentCheck checkAttachments(const Json& request) {
  const Json* files = field::list(request, key::kFiles);
  const std::string* root = field::string(request, key::kMaterialRoot);
  if (!files || files->empty() || files->size() > kMaxAttachments || !root) {
    return {error::kBadAttachments, {}};
  }
  AttachmentCheck check;
  for (const Json& entry : *files) {
    if (!entry.is_object()) throw NotAnObject();
    const std::string* path = field::string(entry, key::kPath);
    // open() would stop at a NUL and check a file other than the one named.
    if (!path || path->find('\0') != std::string::npos || removingLastComponent(*path) != *root) {
      return {error::kBadAttachmentPath, {}};
    }

    // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO; the
    // regular-file test then refuses it.
    const support::UniqueFd fd = support::openNoFollow(*path, O_RDONLY | O_NONBLOCK);
    if (!fd) return {error::kAttachmentUnavailable, {}};
    const std::optional<std::string> bytes = privateContents(fd.get());
    if (!bytes) return {error::kAttachmentChanged, {}};
    const std::optional<int64_t> size = field::toInteger(entry, key::kSize);
    // Compares the number of bytes actually read, not the size fstat gave earlier.
    if (!size || static_cast<int64_t>(bytes->size()) != *size) {
      return {error::kAttachmentChanged, {}};
    }
    const std::string* sha256 = field::string(entry, key::kSha256);
    if (!sha256 || support::sha256Hex(*bytes) != *sha256) return {error::kAttachmentChanged, {}};
    check.urls.push_back(fileUrl(*path));
  }
  return check;
}

}  // namespace qx::native
