#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/Surfaces.hpp"
#include "platform/linux/GlibDbus.hpp"

namespace qx::platform {

// Notifications with actions through the desktop's notification server
// (org.freedesktop.Notifications on the session bus); alerts, activation and
// the settings pane go to another Surfaces (the terminal's).
//
// - Permission is granted while a server is there and advertises the
//   "actions" capability; it is asked again at every request.
// - A posted request becomes one notification whose action list is its
//   category's actions (key = identifier, label = title) plus "default", the
//   click on the notification itself. A request whose identifier is still on
//   screen replaces that notification.
// - ActionInvoked from the server, for a notification this object posted and
//   that has not been closed, reaches the response handler with the action's
//   identifier ("default" as kDefaultNotificationAction) and the request's
//   user info. Only the server instance that took the notification can answer
//   for it (signals are matched to the unique bus name that replied to
//   Notify), so neither another client nor a restarted server whose ids start
//   again can. A notification closed without an action gives no response.
// - Bodies go to a server that reads markup in them ("body-markup") escaped,
//   so that they show exactly as written.
//
// Threads: the bus is served on a thread of this object's own, which is where
// the response handler is called. Every method is safe to call from any
// thread; requestAuthorization calls `done` before it returns.
class NotificationSurfaces : public Surfaces {
 public:
  // Connects to the session bus; nullptr when there is none. `appName` is
  // shown by the server as the sender.
  static std::unique_ptr<NotificationSurfaces> open(std::string appName,
                                                    std::unique_ptr<Surfaces> alerts);
  ~NotificationSurfaces() override;

  std::optional<size_t> runModal(const Alert& alert) override { return alerts_->runModal(alert); }
  void becomeAccessory() override { alerts_->becomeAccessory(); }
  void activate() override { alerts_->activate(); }
  void openFullDiskAccessSettings() override { alerts_->openFullDiskAccessSettings(); }

  void setCategories(const std::vector<NotificationCategory>& categories) override;
  void requestAuthorization(std::function<void(bool granted)> done) override;
  void post(const NotificationRequest& request) override;
  void setResponseHandler(ResponseHandler handler) override;

  // A notification without actions (a notice while something waits for the
  // owner); its server id, or 0 when it could not be shown.
  uint32_t notice(const std::string& title, const std::string& body);
  // Takes a notification of ours off the screen.
  void withdraw(uint32_t id);

 private:
  NotificationSurfaces(std::string appName, std::unique_ptr<Surfaces> alerts,
                       glib::Object<GDBusConnection> connection);
  struct Posted {
    std::string identifier;
    std::map<std::string, std::string> userInfo;
    std::string server;  // unique bus name of the server that took it
  };
  struct Sent {
    uint32_t id = 0;  // 0: not shown
    std::string server;
  };
  void onSignal(const char* sender, const char* signal, GVariant* parameters);
  // What the server says it can do; empty when it does not answer.
  std::set<std::string> capabilities();
  Sent notify(uint32_t replaces, const std::string& title, const std::string& body,
              const std::vector<std::pair<std::string, std::string>>& actions);

  const std::string appName_;
  const std::unique_ptr<Surfaces> alerts_;
  glib::Object<GDBusConnection> connection_;
  glib::LoopThread loop_;
  guint subscription_ = 0;

  std::mutex mutex_;
  std::map<std::string, NotificationCategory> categories_;
  std::map<uint32_t, Posted> posted_;
  ResponseHandler handler_;
};

}  // namespace qx::platform
