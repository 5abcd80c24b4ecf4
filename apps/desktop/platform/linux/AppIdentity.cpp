/*
 * Works out which application a process belongs to, using what Linux shows under /proc and, as a
 * last resort, the program name the caller supplies. applicationIdentity reads one source at a
 * time and hands its text to the matching parser; the first id found ends the search. The parsers
 * work only on the text they are given and share no state, so they can be called in any order. A
 * source that cannot be read, or names no application, simply lets the next one be tried.
 */
#include "platform/linux/AppIdentity.hpp"

#include <fcntl.h>

#include <charconv>
#include <string>

#include "support/Files.hpp"

namespace qx::platform::wayland {

namespace {

constexpr std::string_view kLaunchedFile = "GIO_LAUNCHED_DESKTOP_FILE=";
constexpr std::string_view kLaunchedPid = "GIO_LAUNCHED_DESKTOP_FILE_PID=";
constexpr std::string_view kDesktopSuffix = ".desktop";
constexpr size_t kProcLimit = 1 << 16;

// systemd's unit-name escaping: "\x2d" and the like.
std::string unescapeUnit(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // Both hex digits must lie inside the name before they are parsed; a cut-off escape such as
    // "\x2" is copied through unchanged.
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
      unsigned value = 0;
      const auto [end, error] =
          std::from_chars(name.data() + i + 2, name.data() + i + 4, value, 16);
      // Requiring the parse to end after two digits rejects "\x2g", where only one was consumed.
      // The loop's own increment skips the fourth character.
      if (error == std::errc() && end == name.data() + i + 4) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(name[i]);
  }
  return out;
}

// The id inside one unit name, or nothing.
std::optional<std::string> idOfUnit(std::string_view unit) {
  // For "app-gnome-org.example.Editor-1234.scope", "gnome" fails for want of a dot and
  // "org.example.Editor" is returned.
  if (!unit.starts_with("app-")) return std::nullopt;
  unit.remove_prefix(4);
  if (unit.ends_with(".scope")) {
    unit.remove_suffix(6);
  } else if (unit.ends_with(".service")) {
    unit.remove_suffix(8);
    // In a service name, whatever follows '@' is the instance, so it is dropped before the split.
    if (const size_t at = unit.find('@'); at != std::string_view::npos) unit = unit.substr(0, at);
  } else {
    return std::nullopt;
  }
  // Dashes separate the launcher, the id and the random part; an id's own
  // dashes are escaped. The id is the part that looks like one.
  while (!unit.empty()) {
    const size_t dash = unit.find('-');
    // Unescape only after cutting at a dash: done earlier, an id's own "\x2d" would become a
    // separator and split the id.
    const std::string part = unescapeUnit(unit.substr(0, dash));
    if (applicationIdLike(part)) return part;
    if (dash == std::string_view::npos) break;
    unit.remove_prefix(dash + 1);
  }
  return std::nullopt;
}

std::optional<std::string> readProc(int32_t pid, const char* file) {
  try {
    bool truncated = false;
    const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
    support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text = support::readAll(fd.get(), kProcLimit, truncated);
    return text;
  } catch (const std::exception&) {
    // A failed read becomes nothing, so the caller can go on to its next source.
    return std::nullopt;
  }
}

}  // namespace

// Accepts 1 to 255 ASCII letters, digits, dashes, underscores and dots, with at least one dot and
// none leading, trailing or doubled.
bool applicationIdLike(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.' || name.back() == '.') return false;
  bool dot = false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '.') {
      // Index i - 1 is valid here because a leading dot was already refused.
      if (name[i - 1] == '.') return false;
      dot = true;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return dot;
}

// Takes the text of a cgroup file and tries each line's path segments from last to first; the
// first line that yields an id wins.
std::optional<std::string> unitApplicationId(std::string_view cgroup) {
  while (!cgroup.empty()) {
    const size_t end = cgroup.find('\n');
    std::string_view line = cgroup.substr(0, end);
    cgroup.remove_prefix(end == std::string_view::npos ? cgroup.size() : end + 1);
    // The innermost unit of the path names the launch.
    while (!line.empty()) {
      const size_t slash = line.rfind('/');
      const std::string_view unit = line.substr(slash == std::string_view::npos ? 0 : slash + 1);
      if (auto id = idOfUnit(unit)) return id;
      if (slash == std::string_view::npos) break;
      line = line.substr(0, slash);
    }
  }
  return std::nullopt;
}

std::optional<std::string> launchedEntryId(std::string_view environment, int32_t pid) {
  std::optional<std::string_view> file;
  std::optional<std::string_view> launched;
  while (!environment.empty()) {
    const size_t end = environment.find('\0');
    const std::string_view entry = environment.substr(0, end);
    environment.remove_prefix(end == std::string_view::npos ? environment.size() : end + 1);
    // If a variable occurs twice, the later entry replaces the earlier.
    if (entry.starts_with(kLaunchedFile)) file = entry.substr(kLaunchedFile.size());
    if (entry.starts_with(kLaunchedPid)) launched = entry.substr(kLaunchedPid.size());
  }
  // The variables pass on to whatever the application starts: only the
  // process the launcher started is that entry.
  if (!file || !launched || *launched != std::to_string(pid)) return std::nullopt;
  std::string_view name = *file;
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  // "/usr/share/applications/editor.desktop" gives "editor"; unlike the other sources, no dot is
  // required.
  if (!name.ends_with(kDesktopSuffix)) return std::nullopt;
  name.remove_suffix(kDesktopSuffix.size());
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> flatpakApplicationId(std::string_view info) {
  bool inApplication = false;
  while (!info.empty()) {
    const size_t end = info.find('\n');
    std::string_view line = info.substr(0, end);
    info.remove_prefix(end == std::string_view::npos ? info.size() : end + 1);
    if (line.starts_with('[')) {
      inApplication = line == "[Application]";
      continue;
    }
    // A "name=" in another section is ignored, and an unsuitable value does not stop the scan.
    if (inApplication && line.starts_with("name=")) {
      line.remove_prefix(5);
      if (applicationIdLike(line)) return std::string(line);
    }
  }
  return std::nullopt;
}

std::optional<std::string> applicationIdentity(int32_t pid, std::string_view programName) {
  if (pid <= 0) return std::nullopt;
  // Going through the process's own root reads the file as that process sees it, not the one at
  // this program's root.
  const std::string root = "root/.flatpak-info";
  if (const auto info = readProc(pid, root.c_str())) {
    if (auto id = flatpakApplicationId(*info)) return id;
  }
  if (const auto environment = readProc(pid, "environ")) {
    if (auto id = launchedEntryId(*environment, pid)) return id;
  }
  if (const auto cgroup = readProc(pid, "cgroup")) {
    if (auto id = unitApplicationId(*cgroup)) return id;
  }
  if (applicationIdLike(programName)) return std::string(programName);
  return std::nullopt;
}

}  // namespace qx::platform::wayland
