#include "platform/linux/LinuxBundle.hpp"

#include <plist/plist.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "support/Files.hpp"

namespace qx::platform {

namespace {

constexpr std::string_view kExecutableFolder = "/Contents/MacOS/";
constexpr std::string_view kInformationFile = "/Contents/Info.plist";
constexpr size_t kMaximumInformation = 1 << 20;
// Property lists nest shallowly; anything deeper is not a bundle's.
constexpr int kMaximumDepth = 64;

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};

std::optional<support::Json> convert(plist_t node, int depth) {
  if (depth > kMaximumDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return support::Json(value != 0);
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      // Negative integers are stored in two's complement.
      return support::Json(static_cast<int64_t>(value));
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return support::Json(value);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      char* value = nullptr;
      plist_get_string_val(node, &value);
      support::Json text = value ? std::string(value) : std::string();
      std::free(value);
      return text;
    }
    case PLIST_DATA:
    case PLIST_DATE:
      return support::Json("");
    case PLIST_ARRAY: {
      support::Json array = support::Json::array();
      const uint32_t size = plist_array_get_size(node);
      for (uint32_t i = 0; i < size; ++i) {
        auto item = convert(plist_array_get_item(node, i), depth + 1);
        if (!item) return std::nullopt;
        array.push_back(std::move(*item));
      }
      return array;
    }
    case PLIST_DICT: {
      support::Json object = support::Json::object();
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iterator, &key, &value);
        if (value == nullptr) {
          std::free(key);
          break;
        }
        auto item = convert(value, depth + 1);
        if (!item || key == nullptr) {
          std::free(key);
          std::free(iterator);
          return std::nullopt;
        }
        object[key] = std::move(*item);
        std::free(key);
      }
      std::free(iterator);
      return object;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> bundleOfExecutable(std::string_view executablePath) {
  const size_t folder = executablePath.rfind(kExecutableFolder);
  if (folder == std::string_view::npos || folder == 0) return std::nullopt;
  const std::string_view name = executablePath.substr(folder + kExecutableFolder.size());
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(executablePath.substr(0, folder));
}

std::string informationPath(const std::string& bundle) {
  return bundle + std::string(kInformationFile);
}

std::optional<support::Json> propertyListToJson(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::nullopt;
  const std::unique_ptr<void, PlistFree> owned(root);
  return convert(root, 0);
}

LinuxBundle::LinuxBundle() {
  char target[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", target, sizeof target);
  if (length > 0 && static_cast<size_t>(length) < sizeof target) {
    load(std::string_view(target, static_cast<size_t>(length)));
  }
}

LinuxBundle::LinuxBundle(std::string_view executablePath) { load(executablePath); }

void LinuxBundle::load(std::string_view executablePath) {
  path_ = bundleOfExecutable(executablePath);
  if (!path_) return;
  try {
    bool truncated = false;
    const std::string bytes =
        support::readRegularFile(informationPath(*path_), kMaximumInformation, truncated);
    if (truncated) return;
    auto information = propertyListToJson(bytes);
    if (information && information->is_object()) information_ = std::move(*information);
  } catch (const std::exception&) {
    // No readable dictionary: the bundle has none.
  }
}

}  // namespace qx::platform
