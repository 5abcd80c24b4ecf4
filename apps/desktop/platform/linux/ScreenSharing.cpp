/*
 * Finds out which programs show the screen to someone else, from the X server's client list and
 * from PipeWire's nodes. For X, client process ids are turned into process names and matched with
 * a fixed list, afresh at each question. For PipeWire, callbacks on its own thread keep a map of
 * nodes, which streams() reads under the loop's lock after connect() and sync(). In both, no value
 * means the question could not be answered, while an empty list means nothing was found.
 */
#include "platform/linux/ScreenSharing.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "support/Files.hpp"

namespace qx::platform {

namespace {

// The kernel keeps a process's name in 16 bytes with its NUL.
constexpr size_t kProcessNameLength = 15;

// How long a question waits for PipeWire to catch up.
constexpr int64_t kPipeWireWaitNanoseconds = 1'000'000'000;

constexpr std::string_view kVideoOutputStream = "Stream/Output/Video";
constexpr std::string_view kVideoSource = "Video/Source";
constexpr std::string_view kCameraRole = "Camera";

}  // namespace

std::optional<std::string> processName(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  const support::UniqueFd fd(
      ::open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buffer[64];
  ssize_t n;
  // A signal can interrupt the read before any byte arrives; it is then repeated.
  do {
    n = ::read(fd.get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  std::string name(buffer, static_cast<size_t>(n));
  // The kernel ends the name with a newline: "krfb\n" becomes "krfb".
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

namespace x11 {

bool sharingClientName(std::string_view processName) {
  for (const std::string_view known : kSharingClients) {
    // The known name is cut as the kernel cuts it: "gnome-remote-desktop-daemon" is compared as
    // "gnome-remote-de". Shorter names stay whole, and the match is exact.
    if (processName == known.substr(0, kProcessNameLength)) return true;
  }
  return false;
}

std::optional<std::vector<std::string>> sharingClients(xlib::Connection& x) {
  ::Display* display = x.display();
  int event = 0, error = 0;
  if (!x.alive() || !XResQueryExtension(display, &event, &error)) return std::nullopt;
  // None in place of a client id asks about all clients, and the mask limits the answer to process
  // ids.
  XResClientIdSpec every{None, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  if (XResQueryClientIds(display, 1, &every, &count, &ids) != Success || !x.alive()) {
    return std::nullopt;
  }
  // A program often holds several connections.
  std::set<pid_t> pids;
  for (long i = 0; i < count; ++i) {
    const pid_t pid = XResGetClientPid(&ids[i]);
    // Entries without a process id give -1 and are left out.
    if (pid > 0) pids.insert(pid);
  }
  XResClientIdsDestroy(count, ids);
  std::vector<std::string> found;
  for (const pid_t pid : pids) {
    const auto name = processName(pid);
    // A process that ended since the reply has no name and is skipped. Two processes of one
    // program give two entries, as the set is by id.
    if (name && sharingClientName(*name)) found.push_back(*name);
  }
  return found;
}

}  // namespace x11

// A "Video/Source" without a device passes, unless its role is "Camera"; an audio class fails at
// the first test.
bool PipeWireScreenCasts::screenCast(std::string_view mediaClass, bool fromDevice,
                                     std::string_view role) {
  if (mediaClass != kVideoOutputStream && mediaClass != kVideoSource) return false;
  return !fromDevice && role != kCameraRole;
}

// What the asking thread and PipeWire's thread share. Its address is handed to the listeners as
// their data, so it must stay in place while they are registered.
struct PipeWireScreenCasts::State {
  struct Node {
    std::string name;
    bool screenCast = false;
  };

  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  // Touched only with the loop's lock held, or on its thread.
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  // PipeWire keeps pointers to these tables rather than copies, so they have to live as long as
  // the listeners.
  pw_core_events coreEvents{};
  pw_registry_events registryEvents{};
  spa_hook coreListener{};
  spa_hook registryListener{};
  // Set by error(), cleared by disconnect(); it ends a wait in sync() and makes connect() start
  // over.
  bool broken = false;
  int pending = -1;
  bool synced = false;
  // Keyed by registry id. Holds other nodes too, told apart by their flag.
  std::map<uint32_t, Node> nodes;

  bool connect();
  void disconnect();
  bool sync();

  static void global(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                     const spa_dict* props) {
    auto* state = static_cast<State*>(data);
    if (std::string_view(type) != PW_TYPE_INTERFACE_Node || !props) return;
    const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    const char* device = spa_dict_lookup(props, PW_KEY_DEVICE_ID);
    const char* role = spa_dict_lookup(props, PW_KEY_MEDIA_ROLE);
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    Node node;
    node.name = name ? name : "";
    node.screenCast = screenCast(mediaClass ? mediaClass : "", device != nullptr, role ? role : "");
    state->nodes[id] = std::move(node);
  }
  // Also called for objects that are not nodes; erasing an unknown id does nothing.
  static void globalRemove(void* data, uint32_t id) { static_cast<State*>(data)->nodes.erase(id); }
  static void done(void* data, uint32_t id, int seq) {
    auto* state = static_cast<State*>(data);
    // Only the answer to the latest sync counts; other sequence numbers are passed over.
    if (id == PW_ID_CORE && seq == state->pending) {
      state->synced = true;
      pw_thread_loop_signal(state->loop, false);
    }
  }
  static void error(void* data, uint32_t id, int, int res, const char*) {
    auto* state = static_cast<State*>(data);
    // The daemon went away (or refused us): ask again on a new connection.
    if (id == PW_ID_CORE && (res == -EPIPE || res == -ECONNRESET || res == -EACCES)) {
      state->broken = true;
      pw_thread_loop_signal(state->loop, false);
    }
  }
};

namespace {

void initialisePipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

// With the loop locked.
bool PipeWireScreenCasts::State::connect() {
  if (core && !broken) return true;
  disconnect();
  core = pw_context_connect(context, nullptr, 0);
  if (!core) return false;
  coreEvents.version = PW_VERSION_CORE_EVENTS;
  coreEvents.done = &State::done;
  coreEvents.error = &State::error;
  pw_core_add_listener(core, &coreListener, &coreEvents, this);
  registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  if (!registry) {
    disconnect();
    return false;
  }
  registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
  registryEvents.global = &State::global;
  registryEvents.global_remove = &State::globalRemove;
  // The registry now announces the objects that already exist, then later changes; the sync() that
  // follows waits for that first batch.
  pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
  return true;
}

// With the loop locked.
void PipeWireScreenCasts::State::disconnect() {
  // The registry proxy belongs to the core's connection, so it goes before the core does.
  if (registry) {
    spa_hook_remove(&registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    registry = nullptr;
  }
  if (core) {
    spa_hook_remove(&coreListener);
    pw_core_disconnect(core);
    core = nullptr;
  }
  // The ids belong to the old connection; a new one announces its nodes again.
  nodes.clear();
  broken = false;
}

// With the loop locked: waits until PipeWire has sent everything up to now.
bool PipeWireScreenCasts::State::sync() {
  synced = false;
  // The held lock keeps done() from running until the wait below releases it, so `pending` is
  // stored before it is compared.
  pending = pw_core_sync(core, PW_ID_CORE, 0);
  if (pending < 0) return false;
  timespec deadline{};
  // The deadline is a fixed point in time, so early wakeups do not lengthen the one-second wait.
  pw_thread_loop_get_time(loop, &deadline, kPipeWireWaitNanoseconds);
  while (!synced && !broken) {
    if (pw_thread_loop_timed_wait_full(loop, &deadline) != 0) break;
  }
  return synced && !broken;
}

PipeWireScreenCasts::PipeWireScreenCasts() : s_(std::make_unique<State>()) {
  initialisePipeWire();
  s_->loop = pw_thread_loop_new("qx-pipewire", nullptr);
  if (!s_->loop) return;
  s_->context = pw_context_new(pw_thread_loop_get_loop(s_->loop), nullptr, 0);
  // On failure both pointers end up null, which streams() and the destructor take as nothing to
  // work with.
  if (!s_->context || pw_thread_loop_start(s_->loop) != 0) {
    if (s_->context) pw_context_destroy(s_->context);
    pw_thread_loop_destroy(s_->loop);
    s_->context = nullptr;
    s_->loop = nullptr;
  }
}

PipeWireScreenCasts::~PipeWireScreenCasts() {
  if (!s_->loop) return;
  pw_thread_loop_lock(s_->loop);
  s_->disconnect();
  // The lock is given up before the stop, which joins a thread that may need it to finish.
  pw_thread_loop_unlock(s_->loop);
  pw_thread_loop_stop(s_->loop);
  pw_context_destroy(s_->context);
  pw_thread_loop_destroy(s_->loop);
}

std::optional<std::vector<std::string>> PipeWireScreenCasts::streams() {
  if (!s_->loop) return std::nullopt;
  pw_thread_loop_lock(s_->loop);
  std::optional<std::vector<std::string>> found;
  // A daemon that went away since the last question may be back.
  for (int attempt = 0; attempt < 2 && !found; ++attempt) {
    if (!s_->connect()) break;
    if (!s_->sync()) {
      // Drops the connection so that the second attempt makes a new one. With two attempts, the
      // sync waits add up to about two seconds at most.
      s_->disconnect();
      continue;
    }
    // Makes an empty list rather than no value, which also ends the loop when no node is a screen
    // cast.
    found.emplace();
    for (const auto& [id, node] : s_->nodes) {
      if (node.screenCast) found->push_back(node.name);
    }
  }
  pw_thread_loop_unlock(s_->loop);
  return found;
}

}  // namespace qx::platform
