#pragma once

// A web-rendered chat app on a private desktop, the way the real chat apps
// are built: the pages of tools/web-chat served on localhost (the server
// logs what they send), shown by Chromium in app windows of one browser
// whose window class is a bundle identifier. For tests, benchmarks and the
// demo; it needs Chromium installed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Desktop.hpp"
#include "platform/testing/DesktopSession.hpp"
#include "support/Json.hpp"

namespace qx::platform::testing {

class WebChat {
 public:
  // Chromium's program, when it is installed.
  static std::optional<std::string> browser();

  // Starts the page server in `session` (which must outlive this). Throws
  // std::runtime_error when it cannot.
  WebChat(DesktopSession& session, std::string bundleId);
  // Ends the browser (every process of it) and the server.
  ~WebChat();
  WebChat(const WebChat&) = delete;
  WebChat& operator=(const WebChat&) = delete;

  // Opens chat.html with `query` (say "composer=textbox&messages=4&name=Bea",
  // the window then titled "Bea") in a new app window placed at `frame`
  // (its own area's size, moved to x, y as the window manager places a
  // window asked there), starting the browser the first time; answers the X window once the window manager shows it there.
  // Throws std::runtime_error when no such window comes within `seconds`.
  uint64_t open(const std::string& query, const Rect& frame, double seconds = 120);
  // Asks the window manager to close one of its windows.
  bool close(uint64_t window);
  // The browser's main process (0 before the first open).
  int32_t browserPid() const { return browser_; }

  // Every event the pages posted ({"event": "sent", "text": ..., "composer":
  // ...} or {"event": "attached", "files": [...], "uris": [...], ...}).
  std::vector<support::Json> logged() const;
  // Processes still running that the browser started (by its profile or its
  // process session), as pids; empty once it has ended.
  std::vector<int32_t> leftovers() const;
  // Ends the browser now (what the destructor does first).
  void quit();

 private:
  DesktopSession& session_;
  std::string bundle_;
  std::string directory_;  // the profile and the log, removed at the end
  std::string log_;
  int32_t server_ = 0;
  int port_ = 0;
  int32_t browser_ = 0;
  // The browser runs in a process session of its own, led by its first pid.
  int32_t browserSession_ = -1;
};

}  // namespace qx::platform::testing
