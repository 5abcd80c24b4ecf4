#pragma once

// Small GLib and GDBus helpers shared by the D-Bus backends: owning
// pointers, the bus addresses, private connections, method calls, and a
// thread that runs a GLib main loop of its own (the programs' main threads
// run their own loop, never GLib's).

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace qx::platform::glib {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Object = std::unique_ptr<T, ObjectUnref>;

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// GLib writes warnings to standard error by itself; no program of ours
// writes a log, so its messages are dropped. Called by every backend before
// it touches GLib; once per process.
void silenceMessages();

enum class Bus { kSession, kSystem };

// The bus's address without ever starting a bus (no X11 autolaunch): the
// environment's address, else the well-known socket when it exists
// ($XDG_RUNTIME_DIR/bus, /run/dbus/system_bus_socket). Nothing when neither.
std::optional<std::string> busAddress(Bus bus);

// A connection of the caller's own (not GLib's process-wide one), which
// leaves the process alone when the bus goes away. nullptr when there is no
// bus or it cannot be reached.
Object<GDBusConnection> connect(Bus bus);

// A method call and its reply, or nullptr; `errorName` gets the D-Bus name of
// the error when there is one. Takes `parameters` when it is floating.
Variant call(GDBusConnection* connection, const char* destination, const char* path,
             const char* interface, const char* method, GVariant* parameters, const char* replyType,
             std::chrono::milliseconds timeout, std::string* errorName = nullptr);

// A thread running a GLib main loop over a context of its own. Sources and
// signal subscriptions made inside `invoke` are served on that thread.
class LoopThread {
 public:
  LoopThread();
  // Quits the loop and joins the thread; work not yet started is dropped.
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Runs `work` on the loop thread and waits until it has run; rethrows what
  // it throws. Must not be called from the loop thread.
  void invoke(const std::function<void()>& work);

  GMainContext* context() const { return context_; }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace qx::platform::glib
