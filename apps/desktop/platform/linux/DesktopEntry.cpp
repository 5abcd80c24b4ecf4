/*
 * Finds desktop entries by id, reads them and turns their Exec value into an argument list. find
 * tries each data directory in order and hands the candidate path to read, which checks links and
 * size before parse picks out the few keys kept in Entry. commandLine works on a parsed Entry
 * alone: it splits exec with words, then expands the field codes. File system failures travel as
 * exceptions out of read, while text that is too large or not an application entry gives an empty
 * optional; find treats both as a reason to go on to the next directory.
 */
#include "platform/linux/DesktopEntry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/Home.hpp"
#include "support/Files.hpp"

namespace qx::platform::desktop_entry {

namespace {

// 65536 bytes; read refuses anything longer instead of parsing a cut-off entry.
constexpr size_t kMaximumEntry = 1 << 16;
// Where flatpak keeps an installation's exports, below the installation,
// and each application's own export tree.
constexpr std::string_view kExportsShare = "/exports/share";
constexpr std::string_view kAppsFolder = "/app/";
constexpr std::string_view kExportFolder = "/export/";

// The id becomes a file name in find, so a slash must not get through, nor a leading dot, which
// rules out "..".
bool plainId(std::string_view id) {
  if (id.empty() || id.size() > 255 || id.front() == '.' || id.front() == '-') return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The order is the search order: the user's own directory comes first, then the list from left to
// right. Relative paths are skipped, so "/a:b:/c" adds /a and /c.
std::vector<std::string> dataDirectories() {
  std::vector<std::string> directories;
  const char* home = std::getenv("XDG_DATA_HOME");
  if (home && home[0] == '/') {
    directories.emplace_back(home);
  } else {
    // Without a home directory the search goes on with the system directories alone.
    try {
      directories.push_back(homeDirectory() + "/.local/share");
    } catch (const std::exception&) {
    }
  }
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view list = dirs && dirs[0] != '\0' ? dirs : "/usr/local/share:/usr/share";
  while (!list.empty()) {
    const size_t colon = list.find(':');
    const std::string_view one = list.substr(0, colon);
    if (!one.empty() && one.front() == '/') directories.emplace_back(one);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return directories;
}

// Given a null buffer, realpath allocates the result with malloc, hence the free. On failure errno
// is left for read to report.
std::optional<std::string> realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// The separator test keeps /usr/share from matching /usr/share-old/x, and the size test asks for
// at least one character after the slash.
bool inside(std::string_view path, const std::string& directory) {
  return path.size() > directory.size() + 1 && path.starts_with(directory) &&
         path[directory.size()] == '/';
}

// Whether a link's target may stand for an entry: inside a data directory,
// or inside a flatpak application's export tree of an installation whose
// exports are a data directory.
bool trustedTarget(const std::string& target) {
  for (const std::string& directory : dataDirectories()) {
    // The target is already resolved, so the directory must be resolved too, or a data directory
    // reached through a link would never match.
    const auto real = realPath(directory);
    if (real && inside(target, *real)) return true;
    if (!directory.ends_with(kExportsShare)) continue;
    // For /var/lib/flatpak/exports/share the installation is /var/lib/flatpak, so a target must
    // start with /var/lib/flatpak/app/ and have /export/ somewhere after that.
    const auto installation =
        realPath(directory.substr(0, directory.size() - kExportsShare.size()));
    if (!installation) continue;
    const std::string apps = *installation + std::string(kAppsFolder);
    if (target.starts_with(apps) &&
        target.find(kExportFolder, apps.size()) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Undoes the string escapes of a value (\s \n \t \r \\).
std::string unescapeValue(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    switch (value[++i]) {
      case 's':
        out.push_back(' ');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        // An unknown escape keeps both characters, so \; stays \; in the result.
        out.push_back('\\');
        out.push_back(value[i]);
    }
  }
  return out;
}

// Splits an Exec value into words: spaces separate, double quotes group, and
// inside quotes a backslash escapes one of " ` $ \.
std::optional<std::vector<std::pair<std::string, bool>>> words(std::string_view exec) {
  std::vector<std::pair<std::string, bool>> out;  // word, was quoted
  size_t i = 0;
  while (i < exec.size()) {
    if (exec[i] == ' ') {
      ++i;
      continue;
    }
    std::string word;
    bool quotedWord = false;
    if (exec[i] == '"') {
      quotedWord = true;
      ++i;
      bool closed = false;
      while (i < exec.size()) {
        const char c = exec[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < exec.size()) {
          const char next = exec[i];
          if (next == '"' || next == '`' || next == '$' || next == '\\') {
            word.push_back(next);
            ++i;
            continue;
          }
        }
        word.push_back(c);
      }
      // An unclosed quote, or text glued to the closing one as in "a"b, rejects the whole value.
      if (!closed || (i < exec.size() && exec[i] != ' ')) return std::nullopt;
    } else {
      while (i < exec.size() && exec[i] != ' ') {
        if (exec[i] == '"') return std::nullopt;  // quotes must enclose a whole argument
        word.push_back(exec[i++]);
      }
    }
    out.emplace_back(std::move(word), quotedWord);
  }
  return out;
}

}  // namespace

std::optional<std::string> find(std::string_view id) {
  if (!plainId(id)) return std::nullopt;
  for (const std::string& directory : dataDirectories()) {
    const std::string path = directory + "/applications/" + std::string(id) + ".desktop";
    try {
      const auto entry = read(path);
      if (entry && !entry->hidden) return path;
    } catch (const std::exception&) {
      // Not here (or unreadable): the next directory may have it.
    }
  }
  return std::nullopt;
}

std::optional<Entry> parse(std::string_view text) {
  Entry entry;
  bool inGroup = false, sawGroup = false, application = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline. Adding one to npos would wrap to 0, remove nothing and
    // loop forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header ends the group, so keys of action groups such as their own Name and
      // Exec do not overwrite the main ones.
      inGroup = line == "[Desktop Entry]";
      sawGroup = sawGroup || inGroup;
      continue;
    }
    if (!inGroup) continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = line.substr(0, equals);
    std::string_view value = line.substr(equals + 1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Keys must match exactly, so a translated Name[de] is passed over. When a key is repeated the
    // last one wins.
    if (key == "Type")
      application = value == "Application";
    else if (key == "Name")
      entry.name = unescapeValue(value);
    else if (key == "Exec")
      entry.exec = unescapeValue(value);
    else if (key == "Icon")
      entry.icon = unescapeValue(value);
    else if (key == "StartupWMClass")
      entry.startupWmClass = unescapeValue(value);
    else if (key == "Hidden")
      entry.hidden = value == "true";
  }
  if (!sawGroup || !application) return std::nullopt;
  return entry;
}

std::optional<Entry> read(const std::string& path) {
  struct stat link {};
  // lstat looks at the link itself; stat would follow it and the branch below could not tell a
  // link from a file.
  if (::lstat(path.c_str(), &link) != 0) throw std::system_error(errno, std::generic_category());
  bool truncated = false;
  if (!S_ISLNK(link.st_mode)) {
    const std::string text = support::readRegularFile(path, kMaximumEntry, truncated);
    if (truncated) return std::nullopt;
    return parse(text);
  }
  const auto target = realPath(path);
  if (!target) throw std::system_error(errno, std::generic_category());
  if (!trustedTarget(*target)) throw std::system_error(EACCES, std::generic_category());
  size_t size = 0;
  // Opens the resolved path, not the link, and takes the owner from the open descriptor, so the
  // file checked is the file read. It must belong to root or to the effective user.
  const support::UniqueFd fd = support::openRegularFile(*target, size);
  struct stat file {};
  if (::fstat(fd.get(), &file) != 0) throw std::system_error(errno, std::generic_category());
  if (file.st_uid != 0 && file.st_uid != ::geteuid()) {
    throw std::system_error(EACCES, std::generic_category());
  }
  if (size > kMaximumEntry) return std::nullopt;
  // The file may have grown since its size was taken, so the limit is applied again while reading.
  const std::string text = support::readAll(fd.get(), kMaximumEntry, truncated);
  if (truncated) return std::nullopt;
  return parse(text);
}

std::optional<std::vector<std::string>> commandLine(const Entry& entry, std::string_view location) {
  const auto split = words(entry.exec);
  if (!split || split->empty()) return std::nullopt;
  std::vector<std::string> arguments;
  for (const auto& [word, quotedWord] : *split) {
    // A file code standing alone drops the argument entirely, whereas one inside a word only
    // vanishes from it: "app %f --open=%u" gives app and --open=.
    if (!quotedWord && (word == "%f" || word == "%F" || word == "%u" || word == "%U")) continue;
    if (!quotedWord && word == "%i") {
      if (!entry.icon.empty()) {
        // The one code that yields two arguments, or none when the entry has no icon.
        arguments.emplace_back("--icon");
        arguments.push_back(entry.icon);
      }
      continue;
    }
    std::string expanded;
    for (size_t i = 0; i < word.size(); ++i) {
      if (word[i] != '%') {
        expanded.push_back(word[i]);
        continue;
      }
      // A percent sign at the end of a word has no code after it, and the whole command is
      // rejected.
      if (i + 1 == word.size()) return std::nullopt;
      const char code = word[++i];
      if (quotedWord && code != '%') return std::nullopt;  // no field codes inside quotes
      switch (code) {
        case '%':
          expanded.push_back('%');
          break;
        case 'c':
          expanded += entry.name;
          // The name is added after splitting, so its spaces do not break the argument apart.
          break;
        case 'k':
          expanded += location;
          break;
        case 'f':
        case 'F':
        case 'u':
        case 'U':
        case 'd':
        case 'D':
        case 'n':
        case 'N':
        case 'v':
        case 'm':
          break;  // no files to pass; deprecated codes expand to nothing
        default:
          return std::nullopt;
      }
    }
    arguments.push_back(std::move(expanded));
  }
  // There must be a program to run: an Exec of just %f leaves no arguments, and one of "" leaves
  // an empty first one.
  if (arguments.empty() || arguments.front().empty()) return std::nullopt;
  return arguments;
}

}  // namespace qx::platform::desktop_entry
