/*
 * Turns a compositor session on the session bus into C++ calls and callbacks. The base class holds
 * the handlers and the running flag; the mutter subclass sends each request as a D-Bus call on the
 * caller's thread, while signals come in on its loop thread and pass through onSignal() to the
 * handlers. The order at the start matters: subscribe, set the handlers, enable the clipboard,
 * then start. The two free helpers unpack replies without trusting their type, so a malformed one
 * yields an empty result.
 */
#include "platform/linux/RemoteDesktop.hpp"

#include <gio/gunixfdlist.h>

#include <cstring>

namespace qx::platform::wayland {

namespace {

constexpr const char* kService = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kServicePath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kTypesKey = "mime-types";
constexpr const char* kOursKey = "session-is-owner";
constexpr std::chrono::milliseconds kCallTimeout{5000};

}  // namespace

RemoteDesktop::~RemoteDesktop() = default;

// Taking the lock waits for a handler that is running, which is why the old ones are not called
// once this returns.
void RemoteDesktop::setHandlers(Handlers handlers) {
  std::lock_guard lock(mutex_);
  handlers_ = std::move(handlers);
}

// Read without the mutex, so a handler, which runs with it held, can ask too.
bool RemoteDesktop::running() const { return running_; }

void RemoteDesktop::ownerChanged(const SelectionOwner& owner) {
  std::lock_guard lock(mutex_);
  if (handlers_.ownerChanged) handlers_.ownerChanged(owner);
}

void RemoteDesktop::transfer(const std::string& mimeType, uint32_t serial) {
  std::lock_guard lock(mutex_);
  if (handlers_.transfer) handlers_.transfer(mimeType, serial);
}

// Flips the flag and nothing else: the object stays, and its destructor then skips the Stop call.
void RemoteDesktop::closed() { running_ = false; }

void RemoteDesktop::started() { running_ = true; }

SelectionOwner selectionOwnerOf(GVariant* options, const char* typesKey, const char* oursKey) {
  SelectionOwner owner;
  // A null or mistyped dictionary reads as a selection that nobody owns.
  if (options == nullptr || !g_variant_is_of_type(options, G_VARIANT_TYPE("a{sv}"))) return owner;
  // mutter sends the list inside a tuple, the portal as it is.
  glib::Variant value(g_variant_lookup_value(options, typesKey, nullptr));
  if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE("(as)"))) {
    // Takes the list out of the tuple: (['text/plain'],) becomes ['text/plain'], which the check
    // below accepts.
    value = glib::Variant(g_variant_get_child_value(value.get(), 0));
  }
  if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING_ARRAY)) {
    GVariantIter types;
    g_variant_iter_init(&types, value.get());
    // "&s" lends a pointer into the variant; emplace_back copies the text while `value` still
    // holds it.
    const gchar* type = nullptr;
    while (g_variant_iter_next(&types, "&s", &type)) owner.mimeTypes.emplace_back(type);
  }
  // GLib writes a whole gboolean (an int) here, so a C++ bool cannot take its place. A missing key
  // leaves it FALSE.
  gboolean ours = FALSE;
  if (g_variant_lookup(options, oursKey, "b", &ours)) owner.ours = ours != FALSE;
  return owner;
}

// The "h" in the reply is an index into the descriptor list that came with the message, not a
// descriptor. The list hands out a duplicate, so the result stays open after the list is released.
support::UniqueFd fdOfReply(GVariant* reply, GUnixFDList* fds) {
  if (reply == nullptr || fds == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(h)"))) {
    return {};
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  GError* error = nullptr;
  const gint fd = g_unix_fd_list_get(fds, index, &error);
  glib::Error owned(error);
  return support::UniqueFd(fd >= 0 ? fd : -1);
}

bool MutterRemoteDesktop::available() {
  glib::Object<GDBusConnection> connection = glib::connect(glib::Bus::kSession);
  if (!connection) return false;
  // The bus itself is asked, so the question does not start the service. A failed call leaves
  // `has` FALSE and counts as absent.
  glib::Variant owned = glib::call(connection.get(), "org.freedesktop.DBus",
                                   "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                                   g_variant_new("(s)", kService), "(b)", kCallTimeout);
  gboolean has = FALSE;
  if (owned) g_variant_get(owned.get(), "(b)", &has);
  return has != FALSE;
}

std::unique_ptr<MutterRemoteDesktop> MutterRemoteDesktop::start(Handlers handlers) {
  // A connection of its own: the compositor ends the session when the
  // connection that made it goes.
  glib::Object<GDBusConnection> connection = glib::connect(glib::Bus::kSession);
  if (!connection) return nullptr;
  glib::Variant made = glib::call(connection.get(), kService, kServicePath, kService,
                                  "CreateSession", nullptr, "(o)", kCallTimeout);
  if (!made) return nullptr;
  const gchar* path = nullptr;
  // The path is borrowed from `made`, which has to live until the constructor has its own string.
  g_variant_get(made.get(), "(&o)", &path);
  std::unique_ptr<MutterRemoteDesktop> session(
      new MutterRemoteDesktop(std::move(connection), path));
  // Set ahead of both calls below, since reports may arrive as soon as the clipboard is on.
  session->setHandlers(std::move(handlers));
  // The clipboard before the start, so that the first owner report comes.
  session->clipboard_ =
      session->callSession("EnableClipboard",
                           g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"),
                                                                         nullptr, 0))) != nullptr;
  // A refused clipboard is tolerated and only makes clipboard() false, but a refused start drops
  // the session. Its destructor sends no Stop then, as started() has not run.
  if (!session->callSession("Start", nullptr)) return nullptr;
  session->started();
  return session;
}

MutterRemoteDesktop::MutterRemoteDesktop(glib::Object<GDBusConnection> connection, std::string path)
    : connection_(std::move(connection)), path_(std::move(path)) {
  // GDBus delivers signals to the main context of the thread that subscribed, so subscribing on
  // the loop thread makes onSignal() run there.
  loop_.invoke([this] {
    subscription_ = g_dbus_connection_signal_subscribe(
        connection_.get(), kService, kSession, nullptr, path_.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
           GVariant* parameters, gpointer self) {
          static_cast<MutterRemoteDesktop*>(self)->onSignal(signal, parameters);
        },
        this, nullptr);
  });
}

MutterRemoteDesktop::~MutterRemoteDesktop() {
  // The callback holds a bare `this`, so it is removed first, on the thread that runs it; signals
  // that follow Stop no longer reach this object.
  loop_.invoke([this] { g_dbus_connection_signal_unsubscribe(connection_.get(), subscription_); });
  if (running()) callSession("Stop", nullptr);
}

// Runs on the loop thread. The types are checked before unpacking because g_variant_get() requires
// a matching format; other signals are ignored.
void MutterRemoteDesktop::onSignal(const char* signal, GVariant* parameters) {
  if (std::strcmp(signal, "Closed") == 0) {
    closed();
  } else if (std::strcmp(signal, "SelectionOwnerChanged") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(a{sv})"))) {
    glib::Variant options(g_variant_get_child_value(parameters, 0));
    ownerChanged(selectionOwnerOf(options.get(), kTypesKey, kOursKey));
  } else if (std::strcmp(signal, "SelectionTransfer") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(su)"))) {
    const gchar* type = nullptr;
    guint32 serial = 0;
    g_variant_get(parameters, "(&su)", &type, &serial);
    transfer(type, serial);
  }
}

glib::Variant MutterRemoteDesktop::callSession(const char* method, GVariant* parameters,
                                               const char* replyType) {
  return glib::call(connection_.get(), kService, path_.c_str(), kSession, method, parameters,
                    replyType, kCallTimeout);
}

// Like callSession(), but through the GDBus call that also returns the descriptors sent along with
// the reply. Gives an empty fd on failure.
support::UniqueFd MutterRemoteDesktop::callForFd(const char* method, GVariant* parameters) {
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection_.get(), kService, path_.c_str(), kSession, method, parameters,
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(kCallTimeout.count()),
      nullptr, &fds, nullptr, &error);
  glib::Error owned(error);
  glib::Variant answer(reply);
  support::UniqueFd fd = fdOfReply(reply, fds);
  // Releasing the list closes its own descriptors; `fd` is a duplicate and is not affected.
  if (fds != nullptr) g_object_unref(fds);
  return fd;
}

bool MutterRemoteDesktop::notifyKeysym(uint32_t keysym, bool down) {
  return callSession("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, down)) != nullptr;
}

// The ping must use connection_, because D-Bus keeps the order of messages per connection.
void MutterRemoteDesktop::sync() {
  // The compositor answers in order: its reports before this answer are
  // queued on the loop by then, and run before the empty task.
  glib::call(connection_.get(), kService, kServicePath, "org.freedesktop.DBus.Peer", "Ping",
             nullptr, nullptr, kCallTimeout);
  loop_.invoke([] {});
}

bool MutterRemoteDesktop::setSelection(const std::vector<std::string>& mimeTypes) {
  GVariantBuilder types;
  g_variant_builder_init(&types, G_VARIANT_TYPE("as"));
  for (const std::string& type : mimeTypes) g_variant_builder_add(&types, "s", type.c_str());
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  // For one type the options become {'mime-types': <['text/plain']>}; the outer dictionary takes
  // over the finished array.
  g_variant_builder_add(&options, "{sv}", kTypesKey, g_variant_builder_end(&types));
  return callSession("SetSelection", g_variant_new("(a{sv})", &options)) != nullptr;
}

// Options without MIME types withdraw the session's selection.
bool MutterRemoteDesktop::unsetSelection() {
  return callSession("SetSelection",
                     g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr,
                                                                   0))) != nullptr;
}

// `serial` is the one the transfer handler was given, and selectionWriteDone() reports the outcome
// under the same number.
support::UniqueFd MutterRemoteDesktop::selectionWrite(uint32_t serial) {
  return callForFd("SelectionWrite", g_variant_new("(u)", serial));
}

void MutterRemoteDesktop::selectionWriteDone(uint32_t serial, bool success) {
  callSession("SelectionWriteDone", g_variant_new("(ub)", serial, success));
}

support::UniqueFd MutterRemoteDesktop::selectionRead(const std::string& mimeType) {
  return callForFd("SelectionRead", g_variant_new("(s)", mimeType.c_str()));
}

}  // namespace qx::platform::wayland
