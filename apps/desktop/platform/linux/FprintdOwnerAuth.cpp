/*
 * Runs one fingerprint verification at a time per context, each on its own thread with its own
 * GLib context and bus connection. evaluate() starts the thread, verify() talks to fprintd, and
 * the outcome is stored in a State that the context and the thread share under one mutex. The bus
 * order is subscribe, Claim, list fingers, VerifyStart, VerifyStop, Release. Cancelling sets a
 * flag and wakes the thread's loop, and a match that finishes after that no longer counts.
 */
#include "platform/linux/FprintdOwnerAuth.hpp"

#include <glib-unix.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/linux/GlibDbus.hpp"
#include "support/Crypto.hpp"

namespace qx::platform {

namespace {

constexpr const char* kService = "net.reactivated.Fprint";
constexpr const char* kManagerPath = "/net/reactivated/Fprint/Manager";
constexpr const char* kManager = "net.reactivated.Fprint.Manager";
constexpr const char* kDevice = "net.reactivated.Fprint.Device";
constexpr const char* kVerifyStatus = "VerifyStatus";
constexpr const char* kMatch = "verify-match";
constexpr const char* kAnyFinger = "any";
// fprintd reads an empty user name as the calling user.
constexpr const char* kCallingUser = "";
// Bounds each single D-Bus call; the wait for a finger is bounded by Options::verifyLimit instead.
constexpr std::chrono::milliseconds kCallTimeout{10000};

std::optional<std::string> defaultDevice(GDBusConnection* connection) {
  glib::Variant reply = glib::call(connection, kService, kManagerPath, kManager, "GetDefaultDevice",
                                   nullptr, "(o)", kCallTimeout);
  if (!reply) return std::nullopt;
  const gchar* path = nullptr;
  // "&o" borrows the path from the reply, so it is copied into a string before the reply is freed.
  g_variant_get(reply.get(), "(&o)", &path);
  return std::string(path);
}

// The calling user's enrolled fingers on `device`; empty when there are none.
std::vector<std::string> enrolledFingers(GDBusConnection* connection, const std::string& device) {
  std::vector<std::string> fingers;
  glib::Variant reply =
      glib::call(connection, kService, device.c_str(), kDevice, "ListEnrolledFingers",
                 g_variant_new("(s)", kCallingUser), "(as)", kCallTimeout);
  // A failed call and an empty list look the same to callers: both mean there is nothing to verify
  // against.
  if (!reply) return fingers;
  GVariantIter* names = nullptr;
  const gchar* name = nullptr;
  g_variant_get(reply.get(), "(as)", &names);
  while (g_variant_iter_loop(names, "&s", &name)) fingers.emplace_back(name);
  g_variant_iter_free(names);
  return fingers;
}

// Only success matters here, so any reply type is accepted. A floating `parameters` is consumed by
// the call.
bool deviceCall(GDBusConnection* connection, const std::string& device, const char* method,
                GVariant* parameters) {
  return glib::call(connection, kService, device.c_str(), kDevice, method, parameters, nullptr,
                    kCallTimeout) != nullptr;
}

// What a context and its verification thread share.
struct State {
  std::mutex mutex;
  bool running = false;
  bool cancelled = false;  // invalidated, or the context went away
  bool passed = false;
  std::vector<uint8_t> biometrySet;
  // Set and cleared under the mutex, so that cancel() can never wake a context that has already
  // been released.
  GMainContext* context = nullptr;  // the running verification's, for wake-ups

  // The flag is final: nothing resets it, so a cancelled context refuses every later evaluation.
  // GLib remembers the wake-up, so one that arrives between the loop's check and its wait still
  // ends that wait.
  void cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
    passed = false;
    if (context != nullptr) g_main_context_wakeup(context);
  }
  bool isCancelled() {
    std::lock_guard lock(mutex);
    return cancelled;
  }
};

// Written by the callbacks and read by the loop in verify(), all on the verification thread, so it
// needs no lock.
struct Status {
  std::string result;
  bool done = false;
  bool timedOut = false;
  bool stopped = false;
};

// Whether `fd` (-1: none) is already readable.
bool isReadable(int fd) {
  if (fd < 0) return false;
  pollfd entry{fd, POLLIN, 0};
  // The zero timeout makes this a check without waiting. A hang-up counts as readable, so closing
  // the other end of a pipe also asks for a stop.
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// One verification on this thread; true on a match, with the digest of the
// enrolled fingers it matched against in `set`.
bool verify(const std::string& reason, const FprintdOwnerAuth::Options& options, State& state,
            std::vector<uint8_t>& set) {
  glib::Object<GDBusConnection> connection = glib::connect(glib::Bus::kSystem);
  if (!connection) return false;
  const auto device = defaultDevice(connection.get());
  if (!device) return false;

  GMainContext* context = state.context;
  Status status;
  // Subscribed before the verification starts: the bus handles the match
  // rule before the call that follows it on this connection.
  const guint subscription = g_dbus_connection_signal_subscribe(
      connection.get(), kService, kDevice, kVerifyStatus, device->c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, gpointer data) {
        auto* status = static_cast<Status*>(data);
        // g_variant_get requires a matching type, so a signal of another shape is ignored before
        // it is unpacked.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sb)"))) return;
        const gchar* result = nullptr;
        gboolean done = FALSE;
        g_variant_get(parameters, "(&sb)", &result, &done);
        // Statuses that are not done ask for another touch within the same
        // verification.
        if (done && !status->done) {
          status->result = result;
          status->done = true;
        }
      },
      &status, nullptr);

  bool matched = false;
  if (deviceCall(connection.get(), *device, "Claim", g_variant_new("(s)", kCallingUser))) {
    const std::vector<std::string> fingers = enrolledFingers(connection.get(), *device);
    // A touch approves only what the owner could read first.
    std::optional<std::function<void()>> hide;
    // Each condition that fails leaves `hide` empty, which skips VerifyStart but still reaches
    // Release below.
    if (!fingers.empty() && options.prompt && !isReadable(options.stopFd)) {
      hide = options.prompt->show(reason);
    }
    // Checked again because showing the prompt may take time, during which a cancel or stop
    // request can arrive.
    if (hide && !state.isCancelled() && !isReadable(options.stopFd) &&
        deviceCall(connection.get(), *device, "VerifyStart", g_variant_new("(s)", kAnyFinger))) {
      GSource* timer = g_timeout_source_new(static_cast<guint>(options.verifyLimit.count()));
      g_source_set_callback(
          timer,
          [](gpointer data) -> gboolean {
            static_cast<Status*>(data)->timedOut = true;
            return G_SOURCE_REMOVE;
          },
          &status, nullptr);
      g_source_attach(timer, context);
      GSource* stop = nullptr;
      if (options.stopFd >= 0) {
        stop = g_unix_fd_source_new(options.stopFd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP));
        // A unix fd source calls its callback with the descriptor and its
        // condition first; GLib takes it as a plain source function.
        GUnixFDSourceFunc onStop = [](gint, GIOCondition, gpointer data) -> gboolean {
          static_cast<Status*>(data)->stopped = true;
          return G_SOURCE_REMOVE;
        };
        g_source_set_callback(
            stop, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(onStop)), &status,
            nullptr);
        g_source_attach(stop, context);
      }
      // Each callback only sets a flag; the blocking iteration returns after dispatching it, or on
      // cancel()'s wake-up, and the flags are then tested again.
      while (!status.done && !status.timedOut && !status.stopped && !state.isCancelled()) {
        g_main_context_iteration(context, TRUE);
      }
      if (stop != nullptr) {
        // Destroying detaches the source from the context, so its callback can no longer reach
        // `status` on this stack; unref then drops our own reference.
        g_source_destroy(stop);
        g_source_unref(stop);
      }
      g_source_destroy(timer);
      g_source_unref(timer);
      deviceCall(connection.get(), *device, "VerifyStop", nullptr);
      // A stop request overrides a match, but the time limit does not: if both flags were set in
      // the same iteration, a finished "verify-match" still counts.
      matched = status.done && !status.stopped && status.result == kMatch;
    }
    // Also reached when VerifyStart failed, so a reason once shown is taken away again. The second
    // test covers a prompt that returned an empty function.
    if (hide && *hide) (*hide)();
    deviceCall(connection.get(), *device, "Release", nullptr);
    // Uses the list read under this claim rather than asking again, so the digest describes the
    // fingers known before the touch.
    if (matched) set = enrolmentDigest(fingers);
  }
  g_dbus_connection_signal_unsubscribe(connection.get(), subscription);
  return matched && !state.isCancelled();
}

class FprintdContext : public AuthContext, public AuthOutcome {
 public:
  explicit FprintdContext(const FprintdOwnerAuth::Options& options)
      : options_(options), state_(std::make_shared<State>()) {}

  // Cancelling first keeps the join from waiting for the whole verification limit; a D-Bus call
  // already under way still has to return.
  ~FprintdContext() override {
    state_->cancel();
    settle();
  }

  // fprintd has no password to fall back to, and every evaluation is a new
  // verification: neither setting changes anything.
  void setFallbackTitle(const std::string&) override {}
  void setReuseDuration(double) override {}

  // Blocks the caller for up to two D-Bus calls. It does not claim the device, so a true answer
  // does not promise that a later evaluation can claim it.
  bool canEvaluateBiometrics(Biometry& biometry) override {
    biometry = Biometry::kNone;
    glib::Object<GDBusConnection> connection = glib::connect(glib::Bus::kSystem);
    if (!connection) return false;
    const auto device = defaultDevice(connection.get());
    if (!device || enrolledFingers(connection.get(), *device).empty()) return false;
    biometry = Biometry::kTouchID;
    return true;
  }

  void evaluate(const std::string& reason, std::function<void(bool)> reply) override {
    {
      std::lock_guard lock(state_->mutex);
      // The onWorker() case is a reply that starts another evaluation from within itself: its
      // thread cannot be joined from there, so it is refused.
      if (state_->running || state_->cancelled || onWorker()) {
        reply(false);
        return;
      }
      state_->running = true;
      // An earlier match stops counting as soon as a new evaluation begins, even if the new one
      // fails.
      state_->passed = false;
    }
    // The previous thread may still be in its reply. It must be joined before `worker_` is
    // assigned, since assigning over a joinable std::thread terminates the process. The mutex is
    // free by now, so that reply can still call passed().
    settle();
    worker_ = std::thread(
        [state = state_, options = options_, reason, reply = std::move(reply)]() mutable {
          GMainContext* context = g_main_context_new();
          // Signal subscriptions deliver to the context that is the thread's default when they are
          // made, so this must precede verify().
          g_main_context_push_thread_default(context);
          {
            std::lock_guard lock(state->mutex);
            state->context = context;
          }
          std::vector<uint8_t> set;
          bool success = verify(reason, options, *state, set);
          {
            std::lock_guard lock(state->mutex);
            state->context = nullptr;
            state->running = false;
            // Decided under the lock that cancel() takes: a cancel either comes first and fails
            // this result, or comes later and clears `passed`.
            success = success && !state->cancelled;
            if (success) {
              state->passed = true;
              state->biometrySet = std::move(set);
            }
          }
          g_main_context_pop_thread_default(context);
          g_main_context_unref(context);
          // Comes last because the reply may destroy the FprintdContext; the lambda captured
          // copies and the shared state, never `this`.
          reply(success);
        });
  }

  void invalidate() override { state_->cancel(); }

  bool passed() const override {
    std::lock_guard lock(state_->mutex);
    return state_->passed && !state_->cancelled;
  }

  // Empty until a first match. A later failure leaves the earlier digest in place, so it means
  // something only while passed() is true.
  std::vector<uint8_t> biometrySet() const override {
    std::lock_guard lock(state_->mutex);
    return state_->biometrySet;
  }

 private:
  bool onWorker() const { return worker_.get_id() == std::this_thread::get_id(); }

  // Waits for the last verification's thread, unless this is that thread
  // (its reply may drop the last reference to the context); it then finishes
  // on its own, holding only the shared state.
  void settle() {
    if (!worker_.joinable()) return;
    if (onWorker()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }

  const FprintdOwnerAuth::Options options_;
  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace

// Sorting makes the order irrelevant, and the length prefixes keep different lists apart: "ab",
// "c" encodes as "2:ab1:c", while "a", "bc" gives "1:a2:bc".
std::vector<uint8_t> enrolmentDigest(std::vector<std::string> fingers) {
  std::sort(fingers.begin(), fingers.end());
  std::string encoded;
  for (const auto& finger : fingers) {
    encoded += std::to_string(finger.size());
    encoded += ':';
    encoded += finger;
  }
  const support::Sha256 digest = support::sha256(encoded);
  return std::vector<uint8_t>(digest.begin(), digest.end());
}

std::unique_ptr<FprintdOwnerAuth> FprintdOwnerAuth::open(Options options) {
  // The connection only proves that the bus is reachable and is dropped at once; contexts open
  // their own.
  if (!glib::connect(glib::Bus::kSystem)) return nullptr;
  return std::unique_ptr<FprintdOwnerAuth>(new FprintdOwnerAuth(std::move(options)));
}

std::unique_ptr<AuthContext> FprintdOwnerAuth::newContext() {
  return std::make_unique<FprintdContext>(options_);
}

}  // namespace qx::platform
