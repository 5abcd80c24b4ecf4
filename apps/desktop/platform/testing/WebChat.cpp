/*
 * Serves a chat page from a local Python server and shows it in Chromium app windows inside a
 * desktop session. The server must have written its port before a page can open, and the browser
 * starts with the first open(). Later opens use the same profile, so the running browser takes
 * them over. New windows are told from old ones by comparing the window list before and after the
 * start. The server's log gives the events of the page, and the profile path and process session
 * identify browser processes that stay behind.
 */
#include "platform/testing/WebChat.hpp"

#include <X11/Xlib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/linux/Ewmh.hpp"
#include "platform/linux/Xlib.hpp"

namespace qx::platform::testing {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr auto kServerStart = std::chrono::seconds(30);
// Chromium's flags for the pages, shared with the demo.
std::vector<std::string> browserFlags() {
  // Takes one flag a line, skipping empty lines and those starting with #. A file that can't be
  // opened gives no flags.
  std::vector<std::string> flags;
  std::ifstream in(std::string(QX_WEB_CHAT_DIR) + "/chromium.flags");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.front() != '#') flags.push_back(line);
  }
  return flags;
}

// Tests the condition before the deadline, so it is checked at least once even with a limit of
// zero.
bool wait(const std::function<bool()>& done, std::chrono::duration<double> limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

std::string commandLine(int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The kernel separates the arguments with NUL bytes; spaces make the text searchable as one
  // line. A process that has ended gives an empty string.
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// The process session of a running process; nothing when it has ended.
std::optional<int32_t> sessionOf(int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold spaces or a closing one, so fields
  // are counted from the last. In "42 (a) b) S 1 42 42" the rest is state S, parent 1, group 42,
  // session 42.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  int32_t parent = 0, group = 0, session = 0;
  // A zombie counts as ended: it only waits for its parent to reap it.
  if (!(fields >> state >> parent >> group >> session) || state == "Z") return std::nullopt;
  return session;
}

}  // namespace

std::optional<std::string> WebChat::browser() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(path, X_OK) == 0) return std::string(path);
  }
  return std::nullopt;
}

WebChat::WebChat(DesktopSession& session, std::string bundleId)
    : session_(session), bundle_(std::move(bundleId)) {
  std::string pattern = "/tmp/qx-web-chat-XXXXXX";
  // mkdtemp replaces the X characters in the string's own buffer, so pattern then holds the real
  // path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("no directory for the web chat");
  directory_ = pattern;
  log_ = directory_ + "/sent.log";
  const std::string portFile = directory_ + "/port";
  server_ =
      session_.run({QX_SYSTEM_PYTHON, "-B", std::string(QX_WEB_CHAT_DIR) + "/web_chat_server.py",
                    "--log", log_, "--port-file", portFile});
  // The existence of the port file is the sign that the server is up.
  if (!wait([&] { return std::filesystem::exists(portFile); }, kServerStart)) {
    throw std::runtime_error("the web chat server did not start");
  }
  std::ifstream(portFile) >> port_;
  // Text that is not a number is read as 0, which this refuses.
  if (port_ <= 0) throw std::runtime_error("the web chat server gave no port");
}

WebChat::~WebChat() {
  // The browser goes before its profile directory is removed, since it may still be writing there.
  quit();
  try {
    // An exception leaving a destructor would end the process, so it is caught here, and the
    // removal below uses the overload that reports errors through a code.
    session_.stop(server_);
  } catch (const std::exception&) {
    // The session ends it with everything else.
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

void WebChat::quit() {
  if (browser_ == 0) return;
  try {
    // The whole tree: the zygotes, renderers and helpers too.
    session_.stop(browser_);
  } catch (const std::exception&) {
  }
  // Cleared even when the stop failed. browserSession_ stays, so leftovers() can still look for
  // that browser's processes afterwards.
  browser_ = 0;
}

// Returns the new window once it stands at the wanted place. The time limit applies twice, first
// to the window appearing and then to it being moved, so a call can take about double.
uint64_t WebChat::open(const std::string& query, const Rect& frame, double seconds) {
  const auto browser = WebChat::browser();
  if (!browser) throw std::runtime_error("Chromium is not installed");
  auto x = ewmh::Connection::open();
  if (!x) throw std::runtime_error("no display");
  // Lists the windows bearing our bundle name, which the --class flag below gives to the browser's
  // windows.
  const auto ours = [&] {
    std::vector<uint64_t> windows;
    for (const ewmh::WindowId window : x->clients()) {
      const auto names = x->applicationNames(window);
      if (std::find(names.begin(), names.end(), bundle_) != names.end()) windows.push_back(window);
    }
    return windows;
  };
  // Must be taken before the browser starts, or the new window could be mistaken for an old one.
  const std::vector<uint64_t> before = ours();

  std::vector<std::string> argv{*browser};
  for (std::string& flag : browserFlags()) argv.push_back(std::move(flag));
  argv.push_back("--user-data-dir=" + directory_ + "/profile");
  argv.push_back("--class=" + bundle_);
  argv.push_back("--app=http://127.0.0.1:" + std::to_string(port_) + "/chat.html?" + query);
  // A second start hands the page to the running browser and ends.
  const int32_t pid = session_.run(argv);
  // Only the first start is kept, because later ones end after handing over their page. As a
  // session number this pid fits only if that process leads its own session.
  if (browser_ == 0) browser_ = browserSession_ = pid;

  uint64_t window = 0;
  const bool shown = wait(
      [&] {
        for (const uint64_t candidate : ours()) {
          if (std::find(before.begin(), before.end(), candidate) == before.end()) {
            window = candidate;
            return true;
          }
        }
        return false;
      },
      std::chrono::duration<double>(seconds));
  if (!shown) throw std::runtime_error("the browser showed no window for " + query);

  // Where the test wants it: windows of one browser open on top of each
  // other, and a page a window covers whole has no accessibility tree.
  // Window managers place a window asked to be at x, y by its gravity: its
  // decorations' corner there, or (Chromium's) the window itself.
  const auto placed = [&] {
    const auto outer = x->frame(window);
    const auto area = x->clientArea(window);
    const auto at = [&](const ewmh::Frame& corner) {
      return corner.x == static_cast<int>(frame.x) && corner.y == static_cast<int>(frame.y);
    };
    // Asked for 100, 80 under a 30 pixel title bar, both a frame at 100, 80 and a client area at
    // 100, 80 pass. The size is always that of the client area, without decorations.
    return outer && area && (at(*outer) || at(*area)) &&
           area->width == static_cast<int>(frame.width) &&
           area->height == static_cast<int>(frame.height);
  };
  const bool moved = wait(
      [&] {
        // Each round asks again if the window is not in place, as a window manager may override or
        // ignore an earlier request.
        if (placed()) return true;
        XMoveResizeWindow(x->x().display(), window, static_cast<int>(frame.x),
                          static_cast<int>(frame.y), static_cast<unsigned>(frame.width),
                          static_cast<unsigned>(frame.height));
        // Makes sure the X server has processed the request; the window manager acts on it
        // separately, hence the pause before looking again.
        XSync(x->x().display(), False);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return placed();
      },
      std::chrono::duration<double>(seconds));
  if (!moved) throw std::runtime_error("the browser's window did not move for " + query);
  return window;
}

bool WebChat::close(uint64_t window) {
  auto x = ewmh::Connection::open();
  // False also when no display can be opened.
  return x && x->requestClose(window);
}

std::vector<support::Json> WebChat::logged() const {
  std::vector<support::Json> events;
  // Read from the start at each call, so the result holds everything logged so far; without a log
  // file it is empty.
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) events.push_back(support::parseJson(line));
  }
  return events;
}

std::vector<int32_t> WebChat::leftovers() const {
  std::vector<int32_t> found;
  const std::string profile = directory_ + "/profile";
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the entries of /proc whose names are all digits are processes.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    // The process may end between the listing and this look, in which case sessionOf gives nothing
    // and it is left out.
    const int32_t pid = std::stoi(name);
    const auto session = sessionOf(pid);
    // Its helpers name its profile; a crash handler only shares its session.
    if (session &&
        (*session == browserSession_ || commandLine(pid).find(profile) != std::string::npos)) {
      found.push_back(pid);
    }
  }
  return found;
}

}  // namespace qx::platform::testing
