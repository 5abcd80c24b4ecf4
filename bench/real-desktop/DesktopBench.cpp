// Desktop control on a real desktop: a snapshot of the stand-in chat app's
// tree and one "trusted" request through qx_native_muse_request with the
// Linux backend, each beside its floor measured in the same run: a plain
// AT-SPI walk of the same tree (each node's role, name, description, states,
// text and children, straight through libatspi), and one plain D-Bus
// property read on the session bus (what "trusted" asks first). Where
// Chromium is installed, the same for a web chat page of a long
// conversation (more than 1000 elements) in an app window, in the browser's
// first window and in one opened later, and a snapshot of one of more than
// 2000 (refused) beside a plain walk of its first 2000.
#include <atspi/atspi.h>
#include <benchmark/benchmark.h>
#include <dbus/dbus.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "common/RatioMain.hpp"
#include "crew-helper/native/DesktopControl.hpp"
#include "crew-helper/native/Native.h"
#include "platform/linux/LinuxDesktop.hpp"
#include "platform/testing/DesktopSession.hpp"
#include "platform/testing/WebChat.hpp"
#include "support/Json.hpp"

namespace {

using qx::support::Json;

constexpr const char* kBundle = "com.meta.endo";
constexpr const char* kWebBundle = "com.anysphere.sand";
constexpr size_t kNodeLimit = 2000;

struct World {
  qx::platform::testing::DesktopSession session;
  std::unique_ptr<qx::platform::LinuxDesktop> desktop;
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

void BM_Snapshot(benchmark::State& state) {
  const Json request{{"cmd", "snapshot"}, {"bundle", kBundle}};
  size_t nodes = 0;
  for (auto _ : state) {
    const Json answer = ask(request);
    if (answer["ok"] != true) state.SkipWithError("snapshot refused");
    nodes = answer["nodes"].size();
  }
  state.counters["nodes"] = static_cast<double>(nodes);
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
  const Json request{{"cmd", "snapshot"}, {"bundle", kWebBundle}, {"window", webWindowKey(window)}};
  size_t nodes = 0;
  for (auto _ : state) {
    const Json answer = ask(request);
    if (answer["ok"] != true) state.SkipWithError("snapshot refused");
    nodes = answer["nodes"].size();
  }
  state.counters["nodes"] = static_cast<double>(nodes);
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
  DBusConnection* bus = dbus_connection_open_private(world->session.bus().c_str(), &error);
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

}  // namespace

// Chromium with the two conversations, where it is installed; their pages
// on the accessibility bus.
bool startWebChat(World& made) {
  if (!qx::platform::testing::WebChat::browser()) return false;
  made.web = std::make_unique<qx::platform::testing::WebChat>(made.session, kWebBundle);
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
  World made;
  world = &made;
  made.session.enter();
  ::setenv("XDG_DATA_DIRS", QX_CHAT_APP_DATA_DIR, 1);
  made.desktop = std::make_unique<qx::platform::LinuxDesktop>();
  made.app = made.session.run({QX_CHAT_APP, "--id", kBundle, "--name", "Muse"});
  qx::native::install(*made.desktop);
  // The app's window, on the accessibility bus.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ask({{"cmd", "state"}, {"bundle", kBundle}})["windows"] != 1) {
    if (std::chrono::steady_clock::now() > deadline) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"BM_Snapshot/min_time:2.000", "BM_PlainAtspiWalk/min_time:2.000"},
      {"BM_Trusted/min_time:2.000", "BM_PlainPropertyRead/min_time:2.000"}};
  if (startWebChat(made)) {
    benchmark::RegisterBenchmark("BM_WebSnapshot", BM_WebSnapshot)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2);
    benchmark::RegisterBenchmark("BM_WebPlainAtspiWalk", BM_WebPlainAtspiWalk)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2);
    benchmark::RegisterBenchmark("BM_WebSnapshotUncached", BM_WebSnapshotUncached)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2);
    benchmark::RegisterBenchmark("BM_WebPlainAtspiWalkUncached", BM_WebPlainAtspiWalkUncached)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2);
    benchmark::RegisterBenchmark("BM_WebSnapshotOverTheLimit", BM_WebSnapshotOverTheLimit)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2);
    benchmark::RegisterBenchmark("BM_WebPlainAtspiWalkToTheLimit", BM_WebPlainAtspiWalkToTheLimit)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2);
    pairs.push_back({"BM_WebSnapshot/min_time:2.000", "BM_WebPlainAtspiWalk/min_time:2.000"});
    pairs.push_back(
        {"BM_WebSnapshotUncached/min_time:2.000", "BM_WebPlainAtspiWalkUncached/min_time:2.000"});
    pairs.push_back({"BM_WebSnapshotOverTheLimit/min_time:2.000",
                     "BM_WebPlainAtspiWalkToTheLimit/min_time:2.000"});
  } else {
    std::fprintf(stderr, "Chromium is not installed (or its pages did not show): no web chat\n");
  }
  const int status = qx::bench::runWithRatios(argc, argv, pairs);
  qx::native::uninstall();
  made.desktop.reset();
  made.web.reset();
  return status;
}
