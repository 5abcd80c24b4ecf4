/*
 * Shows notifications through the session bus's notification server and turns clicks on them into
 * responses. post looks up the request's category, has notify send it, and records the returned id
 * with the server's unique bus name in posted_; onSignal later finds that record and calls the
 * handler. Callers' threads and the loop thread share categories_, posted_ and handler_ under
 * mutex_, which is not held during bus calls or while the handler runs. setCategories has to come
 * before a post that needs its actions, since they are read at that moment.
 */
#include "platform/linux/NotificationSurfaces.hpp"

#include <algorithm>
#include <cstring>

namespace qx::platform {

namespace {

constexpr const char* kServer = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kActionInvoked = "ActionInvoked";
constexpr const char* kClosed = "NotificationClosed";
constexpr const char* kActionsCapability = "actions";
constexpr const char* kBodyMarkupCapability = "body-markup";
// The freedesktop name of the click on the notification itself; servers
// need not show its label.
constexpr const char* kDefaultKey = "default";
constexpr const char* kDefaultLabel = "Open";
// Approvals wait for the owner: the server keeps them until answered.
constexpr gint32 kNeverExpires = 0;
constexpr std::chrono::milliseconds kCallTimeout{5000};

}  // namespace

std::unique_ptr<NotificationSurfaces> NotificationSurfaces::open(std::string appName,
                                                                 std::unique_ptr<Surfaces> alerts) {
  glib::Object<GDBusConnection> connection = glib::connect(glib::Bus::kSession);
  if (!connection) return nullptr;
  // The constructor is private, so make_unique could not reach it.
  return std::unique_ptr<NotificationSurfaces>(
      new NotificationSurfaces(std::move(appName), std::move(alerts), std::move(connection)));
}

NotificationSurfaces::NotificationSurfaces(std::string appName, std::unique_ptr<Surfaces> alerts,
                                           glib::Object<GDBusConnection> connection)
    : appName_(std::move(appName)), alerts_(std::move(alerts)), connection_(std::move(connection)) {
  // Subscribed from the loop thread, so that the signals are served there.
  loop_.invoke([this] {
    // The null member name lets both ActionInvoked and NotificationClosed through. GDBus matches
    // the well-known name to its current owner and hands the callback the owner's unique name,
    // which is what onSignal compares.
    subscription_ = g_dbus_connection_signal_subscribe(
        connection_.get(), kServer, kInterface, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* signal,
           GVariant* parameters, gpointer self) {
          static_cast<NotificationSurfaces*>(self)->onSignal(sender, signal, parameters);
        },
        this, nullptr);
  });
}

NotificationSurfaces::~NotificationSurfaces() {
  // The callback holds a plain `this` and uses posted_, handler_ and mutex_, which are destroyed
  // before loop_, so the subscription has to end in the destructor body. It is removed on the
  // thread that made it, where GDBus delivers no further callback once it is gone.
  loop_.invoke([this] { g_dbus_connection_signal_unsubscribe(connection_.get(), subscription_); });
}

void NotificationSurfaces::setCategories(const std::vector<NotificationCategory>& categories) {
  std::lock_guard lock(mutex_);
  // The new set replaces the old one whole, and of two categories with the same identifier the
  // later wins. Notifications already posted keep the actions they were sent with.
  categories_.clear();
  for (const auto& category : categories) categories_[category.identifier] = category;
}

void NotificationSurfaces::setResponseHandler(ResponseHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::set<std::string> NotificationSurfaces::capabilities() {
  std::set<std::string> found;
  glib::Variant reply = glib::call(connection_.get(), kServer, kPath, kInterface, "GetCapabilities",
                                   nullptr, "(as)", kCallTimeout);
  if (!reply) return found;
  GVariantIter* capabilities = nullptr;
  const gchar* capability = nullptr;
  // "(as)" allocates an iterator that must be freed below, while "&s" only borrows each string
  // from the reply; the set keeps its own copies.
  g_variant_get(reply.get(), "(as)", &capabilities);
  while (g_variant_iter_loop(capabilities, "&s", &capability)) found.insert(capability);
  g_variant_iter_free(capabilities);
  return found;
}

void NotificationSurfaces::requestAuthorization(std::function<void(bool granted)> done) {
  done(capabilities().count(kActionsCapability) != 0);
}

NotificationSurfaces::Sent NotificationSurfaces::notify(
    uint32_t replaces, const std::string& title, const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& actions) {
  // The action list is flat, with keys and labels taking turns: an action "approve" titled
  // "Approve" followed by the default one gives "approve", "Approve", "default", "Open".
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& [key, label] : actions) {
    g_variant_builder_add(&list, "s", key.c_str());
    g_variant_builder_add(&list, "s", label.c_str());
  }
  // A server that reads markup in bodies would obey tags in outside words
  // (a merchant named "<span alpha='1'>" hides what follows): they are
  // escaped, so the body shows exactly as written. Titles are plain text.
  std::string shownBody = body;
  if (capabilities().count(kBodyMarkupCapability) != 0) {
    // The escaped text is a new GLib allocation, so it is copied and then released with g_free.
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    shownBody = escaped;
    g_free(escaped);
  }
  glib::Object<GDBusMessage> message(
      g_dbus_message_new_method_call(kServer, kPath, kInterface, "Notify"));
  // g_variant_new consumes the builder, and the null pointer for a{sv} stands for an empty
  // dictionary of hints. The empty string is the icon.
  g_dbus_message_set_body(
      message.get(), g_variant_new("(susssasa{sv}i)", appName_.c_str(), replaces, "", title.c_str(),
                                   shownBody.c_str(), &list, nullptr, kNeverExpires));
  GError* error = nullptr;
  // The reply's sender is the server's unique name: only it may answer for
  // this notification later.
  glib::Object<GDBusMessage> reply(g_dbus_connection_send_message_with_reply_sync(
      connection_.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
      static_cast<gint>(kCallTimeout.count()), nullptr, nullptr, &error));
  glib::Error owned(error);
  // An error answer from the server also arrives as a reply message, with no GError set, so the
  // message type has to be checked too.
  if (!reply || g_dbus_message_get_message_type(reply.get()) != G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
    return {};
  }
  // Body and sender belong to the reply; the returned Sent copies the name before the reply is
  // released.
  GVariant* result = g_dbus_message_get_body(reply.get());
  const char* sender = g_dbus_message_get_sender(reply.get());
  if (result == nullptr || sender == nullptr ||
      !g_variant_is_of_type(result, G_VARIANT_TYPE("(u)"))) {
    return {};
  }
  uint32_t id = 0;
  g_variant_get(result, "(u)", &id);
  return {id, sender};
}

void NotificationSurfaces::post(const NotificationRequest& request) {
  std::vector<std::pair<std::string, std::string>> actions;
  uint32_t replaces = 0;
  {
    // The lock covers only the lookups. Holding it across notify would block onSignal on the loop
    // thread for as long as the server takes to answer.
    std::lock_guard lock(mutex_);
    if (const auto category = categories_.find(request.categoryIdentifier);
        category != categories_.end()) {
      for (const auto& action : category->second.actions) {
        actions.emplace_back(action.identifier, action.title);
      }
    }
    // posted_ is keyed by server id, so finding a request by its own identifier takes a walk
    // through it. With no match `replaces` stays 0, which asks the server for a new notification.
    for (const auto& [id, posted] : posted_) {
      if (posted.identifier == request.identifier) replaces = id;
    }
  }
  actions.emplace_back(kDefaultKey, kDefaultLabel);
  const Sent sent = notify(replaces, request.title, request.body, actions);
  // When sending fails, the record of the notification to be replaced stays, so it can still be
  // answered if it is on screen.
  if (sent.id == 0) return;
  std::lock_guard lock(mutex_);
  // The server may answer with another id than the one replaced: if 7 was to be replaced and 12
  // comes back, the record for 7 goes and 12 holds the request.
  if (replaces != 0) posted_.erase(replaces);
  posted_[sent.id] = Posted{request.identifier, request.userInfo, sent.server};
}

uint32_t NotificationSurfaces::notice(const std::string& title, const std::string& body) {
  // The id is not put into posted_, so onSignal ignores signals about a notice; the caller keeps
  // the id for withdraw.
  return notify(0, title, body, {}).id;
}

void NotificationSurfaces::withdraw(uint32_t id) {
  glib::call(connection_.get(), kServer, kPath, kInterface, "CloseNotification",
             g_variant_new("(u)", id), nullptr, kCallTimeout);
}

void NotificationSurfaces::onSignal(const char* sender, const char* signal, GVariant* parameters) {
  // The types are checked before any child is read, since extracting with a format that does not
  // fit the value is an error in GLib. Both signals begin with the id.
  const bool invoked = std::strcmp(signal, kActionInvoked) == 0 &&
                       g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"));
  const bool closed =
      std::strcmp(signal, kClosed) == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"));
  if (!invoked && !closed) return;
  uint32_t id = 0;
  g_variant_get_child(parameters, 0, "u", &id);

  NotificationResponse response;
  ResponseHandler handler;
  {
    std::lock_guard lock(mutex_);
    const auto posted = posted_.find(id);
    // Ids are the server's: after a restart of the server an old id may
    // name someone else's notification.
    if (posted == posted_.end() || sender == nullptr || posted->second.server != sender) return;
    if (closed) {
      // Closing ends the record without a response. An invoked action leaves it in place until the
      // server reports the close.
      posted_.erase(posted);
      return;
    }
    const gchar* key = nullptr;
    g_variant_get_child(parameters, 1, "&s", &key);
    response.actionIdentifier =
        std::strcmp(key, kDefaultKey) == 0 ? kDefaultNotificationAction : key;
    response.userInfo = posted->second.userInfo;
    // The handler is copied so that it can run without the lock; it may then call post or
    // setResponseHandler, which would deadlock on this non-recursive mutex otherwise.
    handler = handler_;
  }
  if (handler) handler(response, [] {});
}

}  // namespace qx::platform
