#pragma once

// Which desktop entry a running process is, where the window system does
// not say (Wayland keeps a window's application id between the toolkit and
// the compositor). The sources, most telling first:
//   - flatpak's /.flatpak-info in the process's root ([Application] name);
//   - GLib's launcher, which names the entry and the very process it started
//     in the environment (GIO_LAUNCHED_DESKTOP_FILE, ..._PID);
//   - the systemd unit a desktop launches applications into
//     (app[-<launcher>]-<id>-<random>.scope, app[-<launcher>]-<id>[@<random>].service);
//   - the toolkit's program name, when it is a reverse-DNS name (GTK
//     programs that name themselves after their application id).
// The parsers are pure; applicationIdentity() reads /proc.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qx::platform::wayland {

// The application id in a process's cgroup file (one "N:controllers:/path"
// line each); nothing when no unit of an application launch is in it.
std::optional<std::string> unitApplicationId(std::string_view cgroup);
// The entry GLib's launcher started `pid` from, out of that process's
// NUL-separated environment.
std::optional<std::string> launchedEntryId(std::string_view environment, int32_t pid);
// The application name in a flatpak-info file.
std::optional<std::string> flatpakApplicationId(std::string_view info);
// Whether `name` looks like an application id (reverse-DNS, two parts or more).
bool applicationIdLike(std::string_view name);

// The bundle identifier of a running process by the sources above;
// `programName` is what the toolkit calls itself.
std::optional<std::string> applicationIdentity(int32_t pid, std::string_view programName);

}  // namespace qx::platform::wayland
