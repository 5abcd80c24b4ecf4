#pragma once

#include "platform/Desktop.hpp"

namespace qx::platform {

// The desktop on Linux, until a real accessibility backend sits here: it is
// not trusted and never prompts, sees no applications, no windows and no
// graphical session (so the desktop always reads as busy), posts no events
// and owns no clipboard. Only the clock and the waits are real. Stateless;
// safe from any thread.
class LinuxDesktop final : public Desktop {
 public:
  bool isTrusted(bool prompt) override;

  std::optional<int32_t> runningApplication(std::string_view bundleId) override;
  std::optional<std::string> bundleIdentifier(int32_t pid) override;
  Element applicationElement(int32_t pid) override;
  Element focusedApplication() override;
  std::optional<std::string> frontmostApplication() override;
  std::optional<std::string> applicationLocation(std::string_view bundleId) override;
  std::optional<std::string> bundleLocation(int32_t pid) override;
  void openApplication(const std::string& location, const OpenOptions& options) override;
  bool activate(int32_t pid, uint32_t options) override;
  void yieldActivation(int32_t pid) override;

  void setMessagingTimeout(const Element& element, double seconds) override;
  Value attribute(const Element& element, std::string_view name) override;
  int setAttribute(const Element& element, std::string_view name, const Value& value) override;
  int performAction(const Element& element, std::string_view name) override;
  std::optional<std::string> textMarkerString(const Element& element) override;
  std::optional<int32_t> processOf(const Element& element) override;

  std::optional<std::vector<WindowInfo>> onScreenWindows() override;
  double idleSeconds() override;
  std::optional<SessionFacts> session() override;
  bool secureInputEnabled() override;
  std::optional<std::vector<uint32_t>> activeDisplays(uint32_t capacity) override;
  bool displayCaptured(uint32_t display) override;
  uint64_t presentationOptions() override;
  Point cursorLocation() override;
  bool warpPointer(Point location) override;
  bool postMouseEvent(const MouseEvent& event) override;
  bool postKeyEvent(const KeyEvent& event) override;

  std::vector<PasteboardItem> pasteboardItems() override;
  int64_t pasteboardChangeCount() override;
  int64_t clearPasteboard() override;
  bool writePasteboard(const std::vector<PasteboardItem>& items) override;
  std::optional<std::string> pasteboardString() override;

  double now() override;
  void pause(double seconds) override;
  void runLoop(double seconds) override;
};

}  // namespace qx::platform
