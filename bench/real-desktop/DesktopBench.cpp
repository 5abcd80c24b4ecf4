// Desktop control on a real desktop: a snapshot of the stand-in chat app's
// tree and one "trusted" request through qx_native_muse_request with the
// Linux backend, each beside its floor measured in the same run: a plain
// AT-SPI walk of the same tree (each node's role, name, description, states,
// text and children, straight through libatspi), and one plain D-Bus
// property read on the session bus (what "trusted" asks first). Where
// Chromium is installed, the same for a web chat page of a long
// conversation (more than 1000 elements) in an app window, in the browser's
// first window and in one opened later, and a snapshot of one of more than
// 2000 (refused) beside a plain walk of its first 2000 (on X11).
//
//   real_desktop_bench [--wayland] [benchmark options]
//
// By default the desktop is X11 (Xvfb and openbox); with --wayland it is a
// GNOME Wayland session (headless mutter) with the chat app as a Wayland
// window and the session's backend, and the owner's idle time (the
// compositor's idle clock less the backend's own keys) is measured beside
// one plain read of that clock.
#include <atspi/atspi.h>
#include <benchmark/benchmark.h>
#include <dbus/dbus.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/RatioMain.hpp"
#include "crew-helper/native/DesktopControl.hpp"
#include "crew-helper/native/Native.h"
#include "platform/linux/LinuxDesktop.hpp"
#include "platform/linux/SessionDesktop.hpp"
#include "platform/testing/DesktopSession.hpp"
#include "platform/testing/WebChat.hpp"
#include "platform/testing/WaylandSession.hpp"
#include "support/Json.hpp"

namespace {

using qx::support::Json;

constexpr const char* kBundle = "com.meta.endo";
constexpr const char* kWebBundle = "com.anysphere.sand";
constexpr size_t kNodeLimit = 2000;

struct World {
  std::unique_ptr<qx::platform::testing::DesktopSession> x11;
  std::unique_ptr<qx::platform::testing::WaylandSession> wayland;
  std::unique_ptr<qx::platform::Desktop> desktop;
  std::string bus;
  int32_t app = 0;
  std::unique_ptr<qx::platform::testing::WebChat> web;
  uint64_t longWindow = 0;   // a conversation of more than 1000 elements
  uint64_t laterWindow = 0;  // the same, opened once the browser ran
  uint64_t hugeWindow = 0;   // one of more than 2000
};
World* world = nullptr;

Json ask(const Json& request) {
  char* reply = qx_native_muse_request(request.dump().c_str());
  Json answer = qx::support::parseJson(reply);
  qx_native_muse_free(reply);
  return answer;
}

// Everything the snapshot reports of one node, through libatspi directly,
// and its children up to `limit` nodes in all.
size_t walk(AtspiAccessible* node, int depth, size_t limit = SIZE_MAX) {
  size_t nodes = 1;
  g_free(atspi_accessible_get_name(node, nullptr));
  g_free(atspi_accessible_get_description(node, nullptr));
  atspi_accessible_get_role(node, nullptr);
  g_object_unref(atspi_accessible_get_state_set(node));
  if (AtspiText* text = atspi_accessible_get_text_iface(node)) {
    g_free(atspi_text_get_text(text, 0, -1, nullptr));
    g_object_unref(text);
  }
  if (depth >= 25) return nodes;
  const gint count = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < count && nodes < limit; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    if (!child) continue;
    nodes += walk(child, depth + 1, limit - nodes);
    g_object_unref(child);
  }
  return nodes;
}

AtspiAccessible* appObject(int32_t pid) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  AtspiAccessible* found = nullptr;
  const gint count = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < count && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (app && static_cast<int32_t>(atspi_accessible_get_process_id(app, nullptr)) == pid) {
      found = app;
    } else if (app) {
      g_object_unref(app);
    }
  }
  g_object_unref(desktop);
  return found;
}

// Snapshots through the helper's request path, counting the nodes answered.
void snapshots(benchmark::State& state, const Json& request) {
  size_t nodes = 0;
  for (auto _ : state) {
    const Json answer = ask(request);
    if (answer["ok"] != true) state.SkipWithError("snapshot refused");
    nodes = answer["nodes"].size();
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}

void BM_Snapshot(benchmark::State& state) {
  snapshots(state, Json{{"cmd", "snapshot"}, {"bundle", kBundle}});
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_PlainAtspiWalk(benchmark::State& state) {
  AtspiAccessible* app = appObject(world->app);
  if (!app) {
    state.SkipWithError("the chat app is not on the accessibility bus");
    return;
  }
  size_t nodes = 0;
  for (auto _ : state) {
    nodes = 0;
    const gint windows = atspi_accessible_get_child_count(app, nullptr);
    for (gint i = 0; i < windows; ++i) {
      AtspiAccessible* window = atspi_accessible_get_child_at_index(app, i, nullptr);
      if (!window) continue;
      nodes += walk(window, 0);
      g_object_unref(window);
    }
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  g_object_unref(app);
}
BENCHMARK(BM_PlainAtspiWalk)->Unit(benchmark::kMillisecond)->MinTime(2);

Json webWindowKey(uint64_t window) {
  return Json{{"pid", world->web->browserPid()}, {"wid", window}};
}

// The browser's window element of an X window, by the title its page sets.
AtspiAccessible* webWindow(const char* title) {
  AtspiAccessible* app = appObject(world->web->browserPid());
  if (!app) return nullptr;
  AtspiAccessible* found = nullptr;
  const gint count = atspi_accessible_get_child_count(app, nullptr);
  for (gint i = 0; i < count && !found; ++i) {
    AtspiAccessible* window = atspi_accessible_get_child_at_index(app, i, nullptr);
    gchar* name = window ? atspi_accessible_get_name(window, nullptr) : nullptr;
    if (name && std::string(name) == title) {
      found = window;
    } else if (window) {
      g_object_unref(window);
    }
    g_free(name);
  }
  g_object_unref(app);
  return found;
}

void webSnapshot(benchmark::State& state, uint64_t window) {
  snapshots(state,
            Json{{"cmd", "snapshot"}, {"bundle", kWebBundle}, {"window", webWindowKey(window)}});
}

void webPlainWalk(benchmark::State& state, const char* title) {
  AtspiAccessible* window = webWindow(title);
  if (!window) {
    state.SkipWithError("the conversation is not on the accessibility bus");
    return;
  }
  size_t nodes = 0;
  for (auto _ : state) nodes = walk(window, 0);
  state.counters["nodes"] = static_cast<double>(nodes);
  g_object_unref(window);
}

// The browser's first window: its page is in the accessibility bridge's
// cache. A window opened later is not (the bridge never registers it), so
// its snapshot reads the tree level by level.
void BM_WebSnapshot(benchmark::State& state) { webSnapshot(state, world->longWindow); }
void BM_WebPlainAtspiWalk(benchmark::State& state) { webPlainWalk(state, "Long chat"); }
void BM_WebSnapshotUncached(benchmark::State& state) { webSnapshot(state, world->laterWindow); }
void BM_WebPlainAtspiWalkUncached(benchmark::State& state) { webPlainWalk(state, "Later chat"); }

void BM_WebSnapshotOverTheLimit(benchmark::State& state) {
  const Json request{
      {"cmd", "snapshot"}, {"bundle", kWebBundle}, {"window", webWindowKey(world->hugeWindow)}};
  for (auto _ : state) {
    if (ask(request)["error"] != "tree_truncated") state.SkipWithError("not refused");
  }
}

void BM_WebPlainAtspiWalkToTheLimit(benchmark::State& state) {
  AtspiAccessible* window = webWindow("Huge chat");
  if (!window) {
    state.SkipWithError("the huge conversation is not on the accessibility bus");
    return;
  }
  size_t nodes = 0;
  for (auto _ : state) nodes = walk(window, 0, kNodeLimit);
  state.counters["nodes"] = static_cast<double>(nodes);
  g_object_unref(window);
}

void BM_Trusted(benchmark::State& state) {
  const Json request{{"cmd", "trusted"}};
  for (auto _ : state) {
    if (ask(request)["trusted"] != true) state.SkipWithError("not trusted");
  }
}
BENCHMARK(BM_Trusted)->Unit(benchmark::kMicrosecond)->MinTime(2);

void BM_PlainPropertyRead(benchmark::State& state) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* bus = dbus_connection_open_private(world->bus.c_str(), &error);
  if (!bus || !dbus_bus_register(bus, &error)) {
    state.SkipWithError("no session bus");
    return;
  }
  const char* interface = "org.a11y.Status";
  const char* property = "IsEnabled";
  for (auto _ : state) {
    DBusMessage* call = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus",
                                                     "org.freedesktop.DBus.Properties", "Get");
    dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                             DBUS_TYPE_INVALID);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, 1000, nullptr);
    dbus_message_unref(call);
    if (!reply) state.SkipWithError("no answer");
    if (reply) dbus_message_unref(reply);
  }
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
  dbus_error_free(&error);
}
BENCHMARK(BM_PlainPropertyRead)->Unit(benchmark::kMicrosecond)->MinTime(2);

void BM_OwnerIdle(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(world->desktop->idleSeconds());
}
BENCHMARK(BM_OwnerIdle)->Unit(benchmark::kMicrosecond)->MinTime(2);

void BM_PlainIdleRead(benchmark::State& state) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* bus = dbus_connection_open_private(world->bus.c_str(), &error);
  if (!bus || !dbus_bus_register(bus, &error)) {
    state.SkipWithError("no session bus");
    return;
  }
  for (auto _ : state) {
    DBusMessage* call = dbus_message_new_method_call("org.gnome.Mutter.IdleMonitor",
                                                     "/org/gnome/Mutter/IdleMonitor/Core",
                                                     "org.gnome.Mutter.IdleMonitor", "GetIdletime");
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, 1000, nullptr);
    dbus_message_unref(call);
    if (!reply) state.SkipWithError("no answer");
    if (reply) dbus_message_unref(reply);
  }
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
  dbus_error_free(&error);
}
BENCHMARK(BM_PlainIdleRead)->Unit(benchmark::kMicrosecond)->MinTime(2);

}  // namespace

// Chromium with the two conversations, where it is installed; their pages
// on the accessibility bus.
bool startWebChat(World& made) {
  if (!qx::platform::testing::WebChat::browser()) return false;
  made.web = std::make_unique<qx::platform::testing::WebChat>(*made.x11, kWebBundle);
  made.longWindow =
      made.web->open("composer=textbox&messages=110&name=Long%20chat", {10, 30, 400, 700});
  made.laterWindow =
      made.web->open("composer=textbox&messages=110&name=Later%20chat", {430, 30, 400, 700});
  made.hugeWindow =
      made.web->open("composer=textbox&messages=250&name=Huge%20chat", {850, 30, 400, 700});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  const auto request = [](uint64_t window) {
    return Json{{"cmd", "snapshot"}, {"bundle", kWebBundle}, {"window", webWindowKey(window)}};
  };
  while (ask(request(world->longWindow))["nodes"].size() < 1000 ||
         ask(request(world->laterWindow))["nodes"].size() < 1000 ||
         ask(request(world->hugeWindow))["error"] != "tree_truncated") {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

int main(int argc, char** argv) {
  // Our own option, taken out before the benchmark library reads the rest.
  bool wayland = false;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--wayland") {
      wayland = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  std::vector<std::pair<std::string, std::string>> ratios{
      {"BM_Snapshot/min_time:2.000", "BM_PlainAtspiWalk/min_time:2.000"},
      {"BM_Trusted/min_time:2.000", "BM_PlainPropertyRead/min_time:2.000"}};
  std::string only = "--benchmark_filter=^BM_(Snapshot|PlainAtspiWalk|Trusted|PlainPropertyRead";

  World made;
  world = &made;
  ::setenv("XDG_DATA_DIRS", QX_CHAT_APP_DATA_DIR, 1);
  if (wayland) {
    made.wayland = std::make_unique<qx::platform::testing::WaylandSession>();
    made.wayland->enter();
    made.bus = made.wayland->bus();
    made.desktop = qx::platform::sessionDesktop({});
    made.app = made.wayland->run({QX_CHAT_APP, "--id", kBundle, "--name", "Muse"},
                                 {{"GDK_BACKEND", "wayland"}});
    ratios.emplace_back("BM_OwnerIdle/min_time:2.000", "BM_PlainIdleRead/min_time:2.000");
    only += "|OwnerIdle|PlainIdleRead";
  } else {
    only += "|Web.*";
    made.x11 = std::make_unique<qx::platform::testing::DesktopSession>();
    made.x11->enter();
    made.bus = made.x11->bus();
    made.desktop = std::make_unique<qx::platform::LinuxDesktop>();
    made.app = made.x11->run({QX_CHAT_APP, "--id", kBundle, "--name", "Muse"});
  }
  only += ")/";
  // Unless the command line chooses, the benchmarks of this desktop.
  bool filtered = false;
  for (char* arg : rest)
    filtered = filtered || std::string_view(arg).starts_with("--benchmark_filter");
  if (!filtered) rest.push_back(only.data());
  const int restCount = static_cast<int>(rest.size());
  rest.push_back(nullptr);
  qx::native::install(*made.desktop);
  // The app's window, on the accessibility bus.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ask({{"cmd", "state"}, {"bundle", kBundle}})["windows"] != 1) {
    if (std::chrono::steady_clock::now() > deadline) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!wayland && startWebChat(made)) {
    // Each web benchmark beside its floor.
    const struct {
      const char* measured;
      void (*measure)(benchmark::State&);
      const char* floor;
      void (*walk)(benchmark::State&);
    } web[] = {
        {"BM_WebSnapshot", BM_WebSnapshot, "BM_WebPlainAtspiWalk", BM_WebPlainAtspiWalk},
        {"BM_WebSnapshotUncached", BM_WebSnapshotUncached, "BM_WebPlainAtspiWalkUncached",
         BM_WebPlainAtspiWalkUncached},
        {"BM_WebSnapshotOverTheLimit", BM_WebSnapshotOverTheLimit,
         "BM_WebPlainAtspiWalkToTheLimit", BM_WebPlainAtspiWalkToTheLimit},
    };
    for (const auto& pair : web) {
      for (const auto& [name, function] : {std::pair{pair.measured, pair.measure},
                                           std::pair{pair.floor, pair.walk}}) {
        benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMillisecond)->MinTime(2);
      }
      ratios.emplace_back(std::string(pair.measured) + "/min_time:2.000",
                          std::string(pair.floor) + "/min_time:2.000");
    }
  } else if (!wayland) {
    std::fprintf(stderr, "Chromium is not installed (or its pages did not show): no web chat\n");
  }
  const int status = qx::bench::runWithRatios(restCount, rest.data(), ratios);
  qx::native::uninstall();
  made.desktop.reset();
  made.web.reset();
  return status;
}
