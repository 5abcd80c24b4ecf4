#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/Json.hpp"

// Which files "attach_files" may put on the clipboard: only private regular
// files of this user, directly inside the material root, exactly as large
// and with exactly the SHA-256 the request names. Checked before anything
// on the desktop moves.
namespace qx::native {

inline constexpr size_t kMaxAttachments = 8;
inline constexpr int64_t kMaxAttachmentBytes = 8388608;

struct AttachmentCheck {
  std::string_view refusal;       // empty when every file passed
  std::vector<std::string> urls;  // file URLs, in request order
};

// Checks the request's `files` against its `materialRoot`, in order,
// stopping at the first refusal. Throws when an entry is not an object or a
// `size` cannot be converted.
AttachmentCheck checkAttachments(const support::Json& request);

// `path` without its last component, as a string ("" when it has no
// directory part).
std::string removingLastComponent(std::string_view path);

// file:// URL of an absolute path, percent-encoded.
std::string fileUrl(std::string_view path);

}  // namespace qx::native
