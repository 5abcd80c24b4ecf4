/*
 * Wraps GLib's C calls so that results and errors are owned and failures come back as null.
 * connect() finds an address through busAddress() and opens a private connection, on which call()
 * makes blocking method calls. LoopThread serves a context on its own thread, and invoke() hands
 * it work and waits for the result.
 */
#include "platform/linux/GlibDbus.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <mutex>

namespace qx::platform::glib {

namespace {

constexpr const char* kSessionSocket = "bus";
constexpr const char* kSystemSocket = "/run/dbus/system_bus_socket";
constexpr const char* kSessionVariable = "DBUS_SESSION_BUS_ADDRESS";
constexpr const char* kSystemVariable = "DBUS_SYSTEM_BUS_ADDRESS";
constexpr const char* kUnixPath = "unix:path=";

GLogWriterOutput dropMessage(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}

bool isSocket(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

void silenceMessages() {
  static std::once_flag once;
  // GLib allows the writer function to be set only once per process, hence the once flag.
  std::call_once(once, [] { g_log_set_writer_func(dropMessage, nullptr, nullptr); });
}

std::optional<std::string> busAddress(Bus bus) {
  const char* variable = std::getenv(bus == Bus::kSession ? kSessionVariable : kSystemVariable);
  // An address from the environment is returned unchecked, and an empty one counts as unset.
  // Without it, an XDG_RUNTIME_DIR of /run/user/1000 gives "unix:path=/run/user/1000/bus",
  // provided a socket is there.
  if (variable != nullptr && variable[0] != '\0') return std::string(variable);
  std::string socket;
  if (bus == Bus::kSystem) {
    socket = kSystemSocket;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
             runtime != nullptr && runtime[0] == '/') {
    socket = std::string(runtime) + "/" + kSessionSocket;
  }
  if (socket.empty() || !isSocket(socket)) return std::nullopt;
  return kUnixPath + socket;
}

Object<GDBusConnection> connect(Bus bus) {
  silenceMessages();
  const auto address = busAddress(bus);
  if (!address) return nullptr;
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  Error owned(error);
  if (connection == nullptr) return nullptr;
  // GLib can otherwise end the process when a message bus connection closes.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return Object<GDBusConnection>(connection);
}

// A reply that does not match `replyType` counts as a failure. `errorName` is cleared first and
// stays empty on success and for errors that carry no D-Bus name, such as local ones.
Variant call(GDBusConnection* connection, const char* destination, const char* path,
             const char* interface, const char* method, GVariant* parameters, const char* replyType,
             std::chrono::milliseconds timeout, std::string* errorName) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, destination, path, interface, method, parameters,
      replyType != nullptr ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(timeout.count()), nullptr, &error);
  Error owned(error);
  if (errorName != nullptr) {
    errorName->clear();
    if (error != nullptr) {
      gchar* remote = g_dbus_error_get_remote_error(error);
      if (remote != nullptr) *errorName = remote;
      g_free(remote);
    }
  }
  return Variant(reply);
}

// The thread starts in the body, once the context and loop it uses exist.
LoopThread::LoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

LoopThread::~LoopThread() {
  // Quit from inside the loop: a quit before run() would be lost.
  invoke([this] { g_main_loop_quit(loop_); });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// `call` can live on this stack because done.get() blocks until the loop thread has fulfilled the
// promise. Exceptions travel through the promise, since they must not unwind through GLib's C
// frames.
void LoopThread::invoke(const std::function<void()>& work) {
  struct Call {
    const std::function<void()>* work;
    std::promise<void> done;
  } call{&work, {}};
  std::future<void> done = call.done.get_future();
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        auto* call = static_cast<Call*>(data);
        try {
          (*call->work)();
          call->done.set_value();
        } catch (...) {
          call->done.set_exception(std::current_exception());
        }
        return G_SOURCE_REMOVE;
      },
      &call);
  done.get();
}

}  // namespace qx::platform::glib
