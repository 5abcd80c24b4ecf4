#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/Surfaces.hpp"

namespace qx::platform {

// Text as it may be written to the owner's terminal. Alert texts carry
// outside words (merchants, message text): control characters are shown,
// never obeyed, so no text can move the cursor, clear the screen or repaint
// an alert. C0 controls and DEL in caret notation (ESC is "^["), C1 controls
// as U+FFFD; line feeds and tabs stay.
std::string terminalVisible(std::string_view text);

// Alerts on the controlling terminal: the alert is printed and the owner
// types the name of a button. Without a terminal there is no answer, and
// neither when the terminal closes or hangs up, nor once `stopFd` is
// readable (the program was asked to stop). There is no Dock, no settings
// pane and no notification centre here: those calls do nothing and
// notifications are never permitted.
class TerminalSurfaces : public Surfaces {
 public:
  // `terminal` is opened for each alert ("/dev/tty" in the programs);
  // `stopFd` -1: nothing stops an alert but the owner.
  explicit TerminalSurfaces(std::string terminal = "/dev/tty", int stopFd = -1)
      : terminal_(std::move(terminal)), stopFd_(stopFd) {}

  std::optional<size_t> runModal(const Alert& alert) override;
  void becomeAccessory() override {}
  void activate() override {}
  void openFullDiskAccessSettings() override {}
  void setCategories(const std::vector<NotificationCategory>&) override {}
  void requestAuthorization(std::function<void(bool granted)> done) override { done(false); }
  void post(const NotificationRequest&) override {}
  void setResponseHandler(ResponseHandler) override {}

 private:
  std::string terminal_;
  int stopFd_;
};

}  // namespace qx::platform
