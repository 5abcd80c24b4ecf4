#pragma once

// Who shares the screen or drives it from elsewhere, as far as a Linux
// desktop can tell. Two sources:
//
// - the X display's own clients: a VNC or RDP server that shows an X11
//   display and injects input into it (x11vnc, x0vncserver, krfb, ...) is a
//   client of that display's server; the X-Resource extension names the
//   process behind each local client, and its process name tells what it is;
// - PipeWire, where it runs: a compositor or desktop portal that captures the
//   screen (GNOME's remote desktop and screen casts, the portals' screen
//   sharing) offers it as a video output stream that is no camera.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/Xlib.hpp"

namespace qx::platform {

// The name the process goes by (/proc/<pid>/comm, at most 15 bytes);
// nothing when there is no such process.
std::optional<std::string> processName(int32_t pid);

namespace x11 {

// Programs that show an X display to someone else, or let someone else
// drive it, while they are clients of it.
inline constexpr std::string_view kSharingClients[] = {
    "x11vnc",           // x11vnc
    "x0vncserver",      // TigerVNC's scraping server
    "x0tigervncserver", // the same, by its other name
    "krfb",             // KDE desktop sharing
    "vino-server",      // GNOME's older desktop sharing
    "gnome-remote-desktop-daemon",
};

// Whether a process name (as the kernel keeps it, cut to 15 bytes) is one of
// kSharingClients.
bool sharingClientName(std::string_view processName);

// The process names of the display's clients that are sharing programs;
// empty when there are none; nothing when the server cannot say who its
// clients are (no X-Resource extension, the server gone).
std::optional<std::vector<std::string>> sharingClients(xlib::Connection& x);

}  // namespace x11

// The screen-cast streams of the session's PipeWire. Connected on first use
// (and again after PipeWire restarts), with a thread of PipeWire's own that
// keeps the list of its nodes; each question first waits for PipeWire to
// have told everything up to that moment.
class PipeWireScreenCasts {
 public:
  PipeWireScreenCasts();
  ~PipeWireScreenCasts();
  PipeWireScreenCasts(const PipeWireScreenCasts&) = delete;
  PipeWireScreenCasts& operator=(const PipeWireScreenCasts&) = delete;

  // The node names of the live screen-cast streams (empty: none); nothing
  // when no PipeWire answers.
  std::optional<std::vector<std::string>> streams();

  // A node that is a screen being captured: a video output (a stream or a
  // source) that no device (a camera) stands behind.
  static bool screenCast(std::string_view mediaClass, bool fromDevice, std::string_view role);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace qx::platform
