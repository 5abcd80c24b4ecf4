/*
 * Runs a remote desktop session of the desktop portal over the session bus, for typing keysyms and
 * sharing the clipboard. begin() starts a chain on loop_: advance() sends CreateSession,
 * SelectDevices and Start in turn, and onSignal() passes the Response to each on to onResponse(),
 * which takes the next step until kRunning, or kFailed through fail(). The request in flight is
 * tracked on loop_ alone, without a lock. The step, session handle, restore token and clipboard
 * flag are also read from callers' threads, so mutex_ guards them; it is released before calls and
 * handlers.
 */
#include "platform/linux/PortalRemoteDesktop.hpp"

#include <gio/gunixfdlist.h>

#include <chrono>
#include <cstring>

namespace qx::platform::wayland {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kClipboard = "org.freedesktop.portal.Clipboard";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
constexpr const char* kRequestPrefix = "/org/freedesktop/portal/desktop/request/";
// Used in both directions: setSelection() sends its types under this key, and
// SelectionOwnerChanged brings the owner's types under it.
constexpr const char* kTypesKey = "mime_types";
constexpr const char* kOursKey = "session_is_owner";
// Device types and persistence of SelectDevices: the keyboard, kept until
// the owner revokes it.
constexpr guint32 kKeyboard = 1;
constexpr guint32 kPersistUntilRevoked = 2;
// Restore tokens came with version 2; version 1 asks at every session.
constexpr guint32 kPersistentVersion = 2;
constexpr std::chrono::milliseconds kCallTimeout{5000};
// Starting the portal on first use may take a while.
constexpr std::chrono::milliseconds kStartTimeout{10000};

// Gives nothing when the call fails or the property is not a uint32, which callers take to mean
// that the portal does not offer the interface.
std::optional<guint32> version(GDBusConnection* connection, const char* interface,
                               std::chrono::milliseconds timeout) {
  glib::Variant reply =
      glib::call(connection, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", interface, "version"), "(v)", timeout);
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  // Reading a "v" out of a variant hands over a new reference, so it needs an owner of its own
  // beside the reply.
  glib::Variant owned(value);
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return std::nullopt;
  return g_variant_get_uint32(value);
}

}  // namespace

bool PortalRemoteDesktop::available() {
  glib::Object<GDBusConnection> connection = glib::connect(glib::Bus::kSession);
  if (!connection) return false;
  // The connection is only for this question and goes with the return. The longer timeout is for a
  // portal that this very call may have to start.
  return version(connection.get(), kRemoteDesktop, kStartTimeout).has_value();
}

std::unique_ptr<PortalRemoteDesktop> PortalRemoteDesktop::begin(
    Handlers handlers, std::optional<std::string> restoreToken) {
  // A connection of its own: the portal ends the session when it goes.
  glib::Object<GDBusConnection> connection = glib::connect(glib::Bus::kSession);
  if (!connection) return nullptr;
  std::unique_ptr<PortalRemoteDesktop> session(
      new PortalRemoteDesktop(std::move(connection), std::move(restoreToken)));
  // The handlers have to be in place before the first step, because a request that fails at once
  // already ends in closed().
  session->setHandlers(std::move(handlers));
  session->loop_.invoke([&] { session->advance(Step::kCreating); });
  return session;
}

// Asks for both interface versions with blocking calls, up to kCallTimeout each, then subscribes
// to signals. The subscription comes before the first request, so no Response can arrive unheard.
PortalRemoteDesktop::PortalRemoteDesktop(glib::Object<GDBusConnection> connection,
                                         std::optional<std::string> restoreToken)
    : connection_(std::move(connection)), restoreToken_(std::move(restoreToken)) {
  // Request paths name the caller by its unique name, ':' dropped, '.' as '_'.
  std::string unique = g_dbus_connection_get_unique_name(connection_.get());
  if (!unique.empty() && unique.front() == ':') unique.erase(0, 1);
  // For example, the unique name ":1.42" becomes "1_42", and the first request is then awaited at
  // kRequestPrefix followed by "1_42/qx_remote_1".
  for (char& c : unique) {
    if (c == '.') c = '_';
  }
  sender_ = unique;
  // No answer counts as version 0, so persistence is then left out of SelectDevices and no restore
  // token is sent.
  persistent_ =
      version(connection_.get(), kRemoteDesktop, kCallTimeout).value_or(0) >= kPersistentVersion;
  clipboardOffered_ = version(connection_.get(), kClipboard, kCallTimeout).has_value();
  // GDBus delivers signals in the main context that is the thread's default when subscribing, so
  // subscribing on loop_ is what makes onSignal() run there. No interface, member or path is
  // filtered here; onSignal() does the sorting.
  loop_.invoke([this] {
    signals_ = g_dbus_connection_signal_subscribe(
        connection_.get(), kPortal, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
           const gchar* signal, GVariant* parameters, gpointer self) {
          static_cast<PortalRemoteDesktop*>(self)->onSignal(path, interface, signal, parameters);
        },
        this, nullptr);
  });
}

PortalRemoteDesktop::~PortalRemoteDesktop() {
  // Done on the loop, where the signals are delivered, and before Close, so that a signal caused
  // by the closing does not reach an object that is being destroyed.
  loop_.invoke([this] { g_dbus_connection_signal_unsubscribe(connection_.get(), signals_); });
  std::string handle;
  {
    std::lock_guard lock(mutex_);
    handle = sessionHandle_;
  }
  // Empty when CreateSession was never answered with a handle. fail() leaves the handle set, so a
  // session that failed later is closed here too; the result of the call does not matter.
  if (!handle.empty()) {
    glib::call(connection_.get(), kPortal, handle.c_str(), kSession, "Close", nullptr, nullptr,
               kCallTimeout);
  }
}

// Each call gives a new number, so no two requests of one object share a path. CreateSession uses
// 1 for the request and 2 for the session, SelectDevices 3 and Start 4.
std::string PortalRemoteDesktop::nextToken() { return "qx_remote_" + std::to_string(++tokens_); }

void PortalRemoteDesktop::request(const char* interface, const char* method, GVariant* arguments,
                                  const std::string& token) {
  // Known before the call, so that an answer quicker than the call's own
  // reply is not missed.
  request_ = kRequestPrefix + sender_ + "/" + token;
  inFlight_ = true;
  // The reply only says that the portal took the request, and its path is not used; the outcome
  // comes later as a Response signal. An error here means no Response is to be expected, so the
  // session fails at once.
  g_dbus_connection_call(
      connection_.get(), kPortal, kPortalPath, interface, method, arguments, G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(kCallTimeout.count()), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        glib::Error owned(error);
        glib::Variant answer(reply);
        if (!reply) static_cast<PortalRemoteDesktop*>(self)->fail();
      },
      this);
}

// Records the step before sending its request, since onResponse() reads step_ to know which
// request was answered. Runs on loop_, from begin() or from the previous answer.
void PortalRemoteDesktop::advance(Step step) {
  {
    std::lock_guard lock(mutex_);
    step_ = step;
  }
  changed_.notify_all();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  const std::string token = nextToken();
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  std::string handle;
  {
    std::lock_guard lock(mutex_);
    handle = sessionHandle_;
  }
  switch (step) {
    case Step::kCreating:
      g_variant_builder_add(&options, "{sv}", "session_handle_token",
                            g_variant_new_string(nextToken().c_str()));
      request(kRemoteDesktop, "CreateSession", g_variant_new("(a{sv})", &options), token);
      break;
    case Step::kSelecting:
      g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kKeyboard));
      if (persistent_) {
        g_variant_builder_add(&options, "{sv}", "persist_mode",
                              g_variant_new_uint32(kPersistUntilRevoked));
      }
      // The token lets the portal bring back an earlier grant without asking the owner again.
      if (persistent_ && restoreToken_) {
        g_variant_builder_add(&options, "{sv}", "restore_token",
                              g_variant_new_string(restoreToken_->c_str()));
      }
      request(kRemoteDesktop, "SelectDevices", g_variant_new("(oa{sv})", handle.c_str(), &options),
              token);
      break;
    case Step::kStarting:
      if (clipboardOffered_) {
        // Asked for before the start; the start's answer says if it was granted.
        glib::call(connection_.get(), kPortal, kPortalPath, kClipboard, "RequestClipboard",
                   g_variant_new("(o@a{sv})", handle.c_str(),
                                 g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                   nullptr, kCallTimeout);
      }
      request(kRemoteDesktop, "Start", g_variant_new("(osa{sv})", handle.c_str(), "", &options),
              token);
      break;
    case Step::kRunning:
    case Step::kFailed:
      // In the other cases g_variant_new() consumes the builder; here nothing does, so it has to
      // be freed by hand.
      g_variant_builder_clear(&options);
      break;
  }
}

void PortalRemoteDesktop::fail() {
  {
    std::lock_guard lock(mutex_);
    step_ = Step::kFailed;
  }
  // With nothing in flight, a Response that still arrives late is ignored and cannot move a failed
  // session on.
  inFlight_ = false;
  closed();
  changed_.notify_all();
}

void PortalRemoteDesktop::onResponse(guint32 response, GVariant* results) {
  inFlight_ = false;
  // 1: the owner said no; 2: anything else.
  if (response != 0) {
    fail();
    return;
  }
  Step step;
  {
    std::lock_guard lock(mutex_);
    step = step_;
  }
  switch (step) {
    case Step::kCreating: {
      const gchar* handle = nullptr;
      // The handle is accepted as a string or as an object path. Either way the "&" form only
      // points into results, so it is copied into sessionHandle_ while results is alive.
      if (!g_variant_lookup(results, "session_handle", "&s", &handle) &&
          !g_variant_lookup(results, "session_handle", "&o", &handle)) {
        fail();
        return;
      }
      {
        std::lock_guard lock(mutex_);
        sessionHandle_ = handle;
      }
      advance(Step::kSelecting);
      break;
    }
    case Step::kSelecting:
      advance(Step::kStarting);
      break;
    case Step::kStarting: {
      // A set of bits that stays 0 if the answer lacks it. The owner may grant less than was
      // asked: 3 & 1 is 1 and goes on, while 2 & 1 is 0, no keyboard, and fails.
      guint32 devices = 0;
      g_variant_lookup(results, "devices", "u", &devices);
      if ((devices & kKeyboard) == 0) {
        fail();
        return;
      }
      const gchar* token = nullptr;
      gboolean clipboard = FALSE;
      g_variant_lookup(results, "clipboard_enabled", "b", &clipboard);
      {
        // Token, clipboard flag and step change under one lock, so a thread that sees kRunning
        // also sees the values that belong to it. The token from this answer replaces the one
        // given to begin(); if there is none, the old one is dropped.
        std::lock_guard lock(mutex_);
        if (g_variant_lookup(results, "restore_token", "&s", &token) && token) {
          restoreToken_ = token;
        } else {
          restoreToken_.reset();
        }
        clipboard_ = clipboardOffered_ && clipboard;
        step_ = Step::kRunning;
      }
      started();
      changed_.notify_all();
      break;
    }
    case Step::kRunning:
    case Step::kFailed:
      break;
  }
}

// Sorts the portal's signals: a Response by the path of the request in flight, Closed by the
// session's path, and the clipboard signals by the session handle in their first argument.
// Parameters are checked for their type before they are unpacked, and a signal of another shape is
// ignored.
void PortalRemoteDesktop::onSignal(const char* path, const char* interface, const char* signal,
                                   GVariant* parameters) {
  if (std::strcmp(interface, kRequest) == 0 && std::strcmp(signal, "Response") == 0) {
    // Only the answer to the request in flight counts.
    if (!inFlight_ || request_ != path ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
      return;
    }
    guint32 response = 0;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response, &results);
    glib::Variant owned(results);
    onResponse(response, results);
    return;
  }
  std::string handle;
  {
    std::lock_guard lock(mutex_);
    handle = sessionHandle_;
  }
  // Before CreateSession is answered there is no session that the remaining signals could belong
  // to.
  if (handle.empty()) return;
  if (std::strcmp(interface, kSession) == 0 && std::strcmp(signal, "Closed") == 0) {
    if (handle == path) fail();
    return;
  }
  if (std::strcmp(interface, kClipboard) != 0) return;
  if (std::strcmp(signal, "SelectionOwnerChanged") == 0 &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sv})"))) {
    const gchar* session = nullptr;
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&o@a{sv})", &session, &options);
    glib::Variant owned(options);
    if (handle == session) ownerChanged(selectionOwnerOf(options, kTypesKey, kOursKey));
  } else if (std::strcmp(signal, "SelectionTransfer") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osu)"))) {
    const gchar* session = nullptr;
    const gchar* type = nullptr;
    guint32 serial = 0;
    g_variant_get(parameters, "(&o&su)", &session, &type, &serial);
    if (handle == session) transfer(type, serial);
  }
}

// False for a running session and for a failed one alike, so it does not tell which of the two was
// reached.
bool PortalRemoteDesktop::pending() const {
  std::lock_guard lock(mutex_);
  return step_ != Step::kRunning && step_ != Step::kFailed;
}

// Returns at once if the outcome is already known, and also when the time runs out, so the caller
// has to ask pending() afterwards. Not for use on loop_: the steps it waits for are taken there.
void PortalRemoteDesktop::waitWhilePending(double seconds) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                    [&] { return step_ == Step::kRunning || step_ == Step::kFailed; });
}

std::optional<std::string> PortalRemoteDesktop::restoreToken() const {
  std::lock_guard lock(mutex_);
  return restoreToken_;
}

bool PortalRemoteDesktop::clipboard() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

// Blocks until the portal has answered, for up to kCallTimeout. False means that the session is
// not running or that the call failed.
bool PortalRemoteDesktop::notifyKeysym(uint32_t keysym, bool down) {
  std::string handle;
  {
    std::lock_guard lock(mutex_);
    if (step_ != Step::kRunning) return false;
    handle = sessionHandle_;
  }
  return glib::call(connection_.get(), kPortal, kPortalPath, kRemoteDesktop, "NotifyKeyboardKeysym",
                    g_variant_new("(o@a{sv}iu)", handle.c_str(),
                                  g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0),
                                  static_cast<gint32>(keysym), down ? 1u : 0u),
                    nullptr, kCallTimeout) != nullptr;
}

// D-Bus keeps one sender's messages in order, so what the portal sent before its answer to Ping
// has arrived by then. The empty task then makes a pass through loop_, where signals are handled.
// A failed Ping is not reported.
void PortalRemoteDesktop::sync() {
  glib::call(connection_.get(), kPortal, kPortalPath, "org.freedesktop.DBus.Peer", "Ping", nullptr,
             nullptr, kCallTimeout);
  loop_.invoke([] {});
}

// Announces only the types; the data is asked for later, through a SelectionTransfer signal for
// one type. An empty list is sent as an empty array.
bool PortalRemoteDesktop::setSelection(const std::vector<std::string>& mimeTypes) {
  std::string handle;
  {
    std::lock_guard lock(mutex_);
    if (!clipboard_) return false;
    handle = sessionHandle_;
  }
  GVariantBuilder types;
  g_variant_builder_init(&types, G_VARIANT_TYPE("as"));
  for (const std::string& type : mimeTypes) g_variant_builder_add(&types, "s", type.c_str());
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", kTypesKey, g_variant_builder_end(&types));
  return glib::call(connection_.get(), kPortal, kPortalPath, kClipboard, "SetSelection",
                    g_variant_new("(oa{sv})", handle.c_str(), &options), nullptr,
                    kCallTimeout) != nullptr;
}

// The portal withdraws nothing: the caller's placeholder stays the selection.
bool PortalRemoteDesktop::unsetSelection() { return clipboard(); }

// The reply's "h" is an index into the descriptor list that comes beside it, not a descriptor, so
// both are needed to find the file.
support::UniqueFd PortalRemoteDesktop::callForFd(const char* method, GVariant* parameters) {
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection_.get(), kPortal, kPortalPath, kClipboard, method, parameters,
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(kCallTimeout.count()),
      nullptr, &fds, nullptr, &error);
  glib::Error owned(error);
  glib::Variant answer(reply);
  support::UniqueFd fd = fdOfReply(reply, fds);
  // Only after the descriptor has been taken out: the list closes the ones it still holds when its
  // last reference goes.
  if (fds != nullptr) g_object_unref(fds);
  return fd;
}

// Answers one SelectionTransfer, whose serial it takes: the caller writes the data into the
// returned descriptor and then reports the end through selectionWriteDone() with the same serial.
support::UniqueFd PortalRemoteDesktop::selectionWrite(uint32_t serial) {
  std::string handle;
  {
    std::lock_guard lock(mutex_);
    handle = sessionHandle_;
  }
  return callForFd("SelectionWrite", g_variant_new("(ou)", handle.c_str(), serial));
}

void PortalRemoteDesktop::selectionWriteDone(uint32_t serial, bool success) {
  std::string handle;
  {
    std::lock_guard lock(mutex_);
    handle = sessionHandle_;
  }
  glib::call(connection_.get(), kPortal, kPortalPath, kClipboard, "SelectionWriteDone",
             g_variant_new("(oub)", handle.c_str(), serial, success), nullptr, kCallTimeout);
}

// The other direction: the selection's data in the given type is read from the returned
// descriptor.
support::UniqueFd PortalRemoteDesktop::selectionRead(const std::string& mimeType) {
  std::string handle;
  {
    std::lock_guard lock(mutex_);
    handle = sessionHandle_;
  }
  return callForFd("SelectionRead", g_variant_new("(os)", handle.c_str(), mimeType.c_str()));
}

}  // namespace qx::platform::wayland
