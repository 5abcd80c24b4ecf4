#pragma once

// Stands for the owner-facing surfaces of the desktop: modal alerts,
// application activation, the system settings pane, and user notifications
// with actions. No policy lives here; callers decide what to show and what an
// answer means.
//
// Threads: runModal, activate, becomeAccessory and the notification calls
// are made from the program's main thread. The authorisation completion and
// the response handler may be called on any thread.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qx::platform {

struct Alert {
  std::string message;
  std::string informativeText;
  // Long text shown in a scrolling, selectable, read-only view under the
  // informative text (empty: none).
  std::string accessoryText;
  std::vector<std::string> buttons;  // first is the default
};

struct NotificationAction {
  std::string identifier;
  std::string title;
  bool requiresUnlock = false;
  bool foreground = false;
  bool destructive = false;
};

struct NotificationCategory {
  std::string identifier;
  std::vector<NotificationAction> actions;
};

struct NotificationRequest {
  std::string identifier;
  std::string title;
  std::string body;
  std::string categoryIdentifier;
  std::map<std::string, std::string> userInfo;
};

struct NotificationResponse {
  // An action identifier, or kDefaultAction when the owner clicked the
  // notification itself.
  std::string actionIdentifier;
  // The notification's user info; a key missing here was missing or not a
  // string in the delivered notification.
  std::map<std::string, std::string> userInfo;
};

inline constexpr const char* kDefaultNotificationAction = "com.apple.UNNotificationDefaultActionIdentifier";

class Surfaces {
 public:
  virtual ~Surfaces() = default;

  // Shows `alert` modally and returns the index of the button pressed, or
  // nothing when the alert was closed without an answer.
  virtual std::optional<size_t> runModal(const Alert& alert) = 0;

  // Runs without a Dock icon.
  virtual void becomeAccessory() = 0;
  // Brings the program to the front.
  virtual void activate() = 0;
  // Opens the system settings at the Full Disk Access list.
  virtual void openFullDiskAccessSettings() = 0;

  // Notifications.
  virtual void setCategories(const std::vector<NotificationCategory>& categories) = 0;
  // Asks for permission to show alerts with sound; `done(granted)`.
  virtual void requestAuthorization(std::function<void(bool granted)> done) = 0;
  virtual void post(const NotificationRequest& request) = 0;
  // `handler(response, completion)`: the handler must call completion once.
  using ResponseHandler =
      std::function<void(const NotificationResponse& response, std::function<void()> completion)>;
  virtual void setResponseHandler(ResponseHandler handler) = 0;
};

}  // namespace qx::platform
