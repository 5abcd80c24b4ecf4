#pragma once

// A fake desktop with one supported chat application for the desktop-control
// targets: window 0 "Chat" holds a group with the message editor, a Send
// button and an Attach file button; window 1 is "Settings"; the owner's own
// application is in front and the owner has been away a long time. Made
// afresh for every input, since requests change it.

#include <memory>
#include <string>

#include "platform/testing/FakeDesktop.hpp"

namespace qx::fuzz {

inline std::unique_ptr<platform::testing::FakeDesktop> chatScene() {
  namespace ax = platform::ax;
  using platform::Point;
  using platform::Size;
  auto desktop = std::make_unique<platform::testing::FakeDesktop>();
  desktop->setTrusted(true);
  desktop->addApplication("com.example.notes", 4200, "Notes");
  const auto app = desktop->addApplication("com.meta.endo", 4100, "Endo");
  const auto window = desktop->addWindow(app, "Chat", {100, 100, 800, 600}, 71);
  desktop->addWindow(app, "Settings", {1000, 100, 400, 300}, 72);
  const auto group = desktop->addChild(
      window, ax::kRoleGroup, {{std::string(ax::kDescription), std::string("Conversation")}});
  desktop->addChild(group, ax::kRoleTextArea,
                    {{std::string(ax::kDescription), std::string("Message")},
                     {std::string(ax::kValue), std::string()},
                     {std::string(ax::kPosition), Point{120, 600}},
                     {std::string(ax::kSize), Size{600, 40}}});
  desktop->addChild(group, ax::kRoleButton, {{std::string(ax::kTitle), std::string("Send")}});
  desktop->addChild(group, ax::kRoleButton,
                    {{std::string(ax::kTitle), std::string("Attach file")}});
  desktop->setFrontmost("com.example.notes");
  desktop->setCursor({5, 5});
  desktop->setIdle(3600);
  return desktop;
}

}  // namespace qx::fuzz
