#include "platform/linux/LinuxDesktop.hpp"

#include <chrono>
#include <cmath>
#include <thread>

namespace qx::platform {

bool LinuxDesktop::isTrusted(bool /*prompt*/) { return false; }

std::optional<int32_t> LinuxDesktop::runningApplication(std::string_view) { return std::nullopt; }
std::optional<std::string> LinuxDesktop::bundleIdentifier(int32_t) { return std::nullopt; }
Element LinuxDesktop::applicationElement(int32_t) { return {}; }
Element LinuxDesktop::focusedApplication() { return {}; }
std::optional<std::string> LinuxDesktop::frontmostApplication() { return std::nullopt; }
std::optional<std::string> LinuxDesktop::applicationLocation(std::string_view) {
  return std::nullopt;
}
std::optional<std::string> LinuxDesktop::bundleLocation(int32_t) { return std::nullopt; }
void LinuxDesktop::openApplication(const std::string&, const OpenOptions&) {}
bool LinuxDesktop::activate(int32_t, uint32_t) { return false; }
void LinuxDesktop::yieldActivation(int32_t) {}

void LinuxDesktop::setMessagingTimeout(const Element&, double) {}
Value LinuxDesktop::attribute(const Element&, std::string_view) { return {}; }
int LinuxDesktop::setAttribute(const Element&, std::string_view, const Value&) {
  return ax::kAPIDisabled;
}
int LinuxDesktop::performAction(const Element&, std::string_view) { return ax::kAPIDisabled; }
std::optional<std::string> LinuxDesktop::textMarkerString(const Element&) { return std::nullopt; }
std::optional<int32_t> LinuxDesktop::processOf(const Element&) { return std::nullopt; }

std::optional<std::vector<WindowInfo>> LinuxDesktop::onScreenWindows() { return std::nullopt; }
double LinuxDesktop::idleSeconds() { return 0; }
std::optional<SessionFacts> LinuxDesktop::session() { return std::nullopt; }
bool LinuxDesktop::secureInputEnabled() { return false; }
std::optional<std::vector<uint32_t>> LinuxDesktop::activeDisplays(uint32_t) { return std::nullopt; }
bool LinuxDesktop::displayCaptured(uint32_t) { return false; }
uint64_t LinuxDesktop::presentationOptions() { return 0; }
Point LinuxDesktop::cursorLocation() { return {}; }
bool LinuxDesktop::warpPointer(Point) { return false; }
bool LinuxDesktop::postMouseEvent(const MouseEvent&) { return false; }
bool LinuxDesktop::postKeyEvent(const KeyEvent&) { return false; }

std::vector<PasteboardItem> LinuxDesktop::pasteboardItems() { return {}; }
int64_t LinuxDesktop::pasteboardChangeCount() { return 0; }
int64_t LinuxDesktop::clearPasteboard() { return 0; }
bool LinuxDesktop::writePasteboard(const std::vector<PasteboardItem>&) { return false; }
std::optional<std::string> LinuxDesktop::pasteboardString() { return std::nullopt; }

double LinuxDesktop::now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void LinuxDesktop::pause(double seconds) {
  if (seconds > 0 && std::isfinite(seconds)) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

// No event sources live on the main thread yet, so serving them is waiting.
void LinuxDesktop::runLoop(double seconds) { pause(seconds); }

}  // namespace qx::platform
