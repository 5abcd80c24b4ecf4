#pragma once

// Freedesktop desktop entries (the Desktop Entry Specification): how Linux
// desktops name, find and launch installed applications. An application's
// bundle identifier is the entry's file name without ".desktop" (the
// reverse-DNS naming flatpak and GApplication use).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::platform::desktop_entry {

// The entry file `<id>.desktop` in the first data directory that has one:
// $XDG_DATA_HOME/applications (default ~/.local/share/applications), then
// each of $XDG_DATA_DIRS (default /usr/local/share:/usr/share) + /applications.
// Nothing for an id that is not a plain reverse-DNS name (it can never name
// a path of its own). The path answered is the one in the data directory,
// also when it is a symbolic link (see read).
std::optional<std::string> find(std::string_view id);

struct Entry {
  std::string name;
  std::string exec;
  std::string icon;
  // The WM_CLASS its windows have, when the application does not name them
  // after the entry.
  std::string startupWmClass;
  bool hidden = false;  // Hidden=true: treated as not installed
};

// The [Desktop Entry] group of `text`; nothing when it has none or it is not
// an application (Type other than Application).
std::optional<Entry> parse(std::string_view text);

// Reads and parses the entry file at `path`: a regular file of at most
// 64 KiB, or a symbolic link to one (as flatpak exports its entries) whose
// target lies in one of the data directories above, or in a flatpak
// installation's export tree (the installation of a data directory
// `<installation>/exports/share`: `<installation>/app/.../export/...`), and
// belongs to root or to this user. Throws std::system_error when it cannot
// be read or the link leads elsewhere; nothing when it is not an
// application entry.
std::optional<Entry> read(const std::string& path);

// The argument vector of `entry`'s Exec line, launched for no files: quoting
// and escapes undone, file and URL field codes dropped, %i, %c, %k and %%
// expanded. Nothing when the line is malformed or empty.
std::optional<std::vector<std::string>> commandLine(const Entry& entry, std::string_view location);

}  // namespace qx::platform::desktop_entry
