#pragma once

// Plain Xlib clipboard peers for the INCR edge cases, speaking the protocol
// by hand: a reader that can abandon a transfer half way, and an owner that
// stalls the way a slow one does and never gives up a transfer.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/Xlib.hpp"

namespace qx::native::testing {

// The next event `wanted` takes, dropping the others; nothing after
// `seconds`.
inline std::optional<XEvent> nextEvent(::Display* display,
                                       const std::function<bool(const XEvent&)>& wanted,
                                       double seconds = 5) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (wanted(event)) return event;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    ::poll(&connection, 1, 20);
  }
}

// Reads one property whole and deletes it; its type's name and contents.
inline std::optional<std::pair<std::string, std::string>> takeProperty(::Display* display,
                                                                       Window window,
                                                                       Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1 << 22, True, AnyPropertyType, &type,
                         &format, &count, &after, &data) != Success ||
      type == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  std::string bytes;
  if (data && format == 8) bytes.assign(reinterpret_cast<const char*>(data), count);
  if (data) XFree(data);
  char* name = XGetAtomName(display, type);
  std::pair<std::string, std::string> answer{name ? name : "", bytes};
  if (name) XFree(name);
  return answer;
}

// A requestor converting the clipboard into one property of its window.
class RawReader {
 public:
  RawReader() : x_(platform::xlib::Connection::open()) {
    if (!x_) return;
    ::Display* display = x_->display();
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(display, x_->root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                            CopyFromParent, CWEventMask, &attributes);
    property_ = x_->atom("RAW_READER");
    XSync(display, False);
  }
  ~RawReader() {
    if (x_ && window_) XDestroyWindow(x_->display(), window_);
  }
  bool ready() const { return x_ && window_; }

  // Asks for `target`; the type and contents the owner put in the property.
  std::optional<std::pair<std::string, std::string>> request(const char* target) {
    ::Display* display = x_->display();
    XConvertSelection(display, x_->atom("CLIPBOARD"), x_->atom(target), property_, window_,
                      CurrentTime);
    const auto answer = nextEvent(display, [&](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.requestor == window_;
    });
    if (!answer || answer->xselection.property == None) return std::nullopt;
    return takeProperty(display, window_, property_);
  }

  // The next INCR piece (empty at the end).
  std::optional<std::string> nextPiece() {
    ::Display* display = x_->display();
    const auto written = nextEvent(display, [&](const XEvent& e) {
      return e.type == PropertyNotify && e.xproperty.window == window_ &&
             e.xproperty.atom == property_ && e.xproperty.state == PropertyNewValue;
    });
    if (!written) return std::nullopt;
    const auto piece = takeProperty(display, window_, property_);
    if (!piece) return std::nullopt;
    return piece->second;
  }

 private:
  std::unique_ptr<platform::xlib::Connection> x_;
  Window window_ = None;
  Atom property_ = None;
};

// A clipboard owner holding text that it only gives in INCR pieces. Its
// first transfer sends one piece and then stalls until another request
// comes; a deleted property is always answered by the oldest unfinished
// transfer into it, as careless owners do.
class StallingOwner {
 public:
  StallingOwner(std::vector<std::string> firstPieces, std::vector<std::string> laterPieces)
      : first_(std::move(firstPieces)),
        later_(std::move(laterPieces)),
        x_(platform::xlib::Connection::open()) {
    if (!x_) return;
    ::Display* display = x_->display();
    window_ = XCreateSimpleWindow(display, x_->root(), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display, x_->atom("CLIPBOARD"), window_, CurrentTime);
    XSync(display, False);
    if (XGetSelectionOwner(display, x_->atom("CLIPBOARD")) != window_) return;
    owned_ = true;
    thread_ = std::thread([this] { loop(); });
  }
  ~StallingOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (x_ && window_) {
      XDestroyWindow(x_->display(), window_);
      XSync(x_->display(), False);
    }
  }
  bool owned() const { return owned_; }

 private:
  struct Transfer {
    Window requestor;
    Atom property;
    std::vector<std::string> pieces;
    size_t next = 0;
    bool stalls = false;
    bool stalled = false;
    bool done = false;
  };

  void loop() {
    ::Display* display = x_->display();
    while (!stop_) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionRequest) answer(event.xselectionrequest);
        if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
          deleted(event.xproperty);
        }
      }
      XFlush(display);
      pollfd connection{ConnectionNumber(display), POLLIN, 0};
      ::poll(&connection, 1, 20);
    }
  }

  void answer(const XSelectionRequestEvent& request) {
    ::Display* display = x_->display();
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    const Atom utf8 = x_->atom("UTF8_STRING"), plain = x_->atom("text/plain;charset=utf-8");
    if (request.target == x_->atom("TARGETS")) {
      const long targets[] = {static_cast<long>(x_->atom("TARGETS")), static_cast<long>(utf8),
                              static_cast<long>(plain)};
      XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(targets), 3);
      reply.xselection.property = request.property;
    } else if (request.target == utf8 || request.target == plain) {
      XSelectInput(display, request.requestor, PropertyChangeMask);
      const long size = 1;
      XChangeProperty(display, request.requestor, request.property, x_->atom("INCR"), 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(&size), 1);
      for (Transfer& t : transfers_) t.stalled = false;
      const bool first = transfers_.empty();
      transfers_.push_back(
          Transfer{request.requestor, request.property, first ? first_ : later_, 0, first});
      reply.xselection.property = request.property;
    }
    XSendEvent(display, request.requestor, False, NoEventMask, &reply);
  }

  void deleted(const XPropertyEvent& event) {
    for (Transfer& t : transfers_) {
      if (t.done || t.requestor != event.window || t.property != event.atom) continue;
      if (t.stalled) return;
      const std::string piece = t.next < t.pieces.size() ? t.pieces[t.next] : std::string();
      XChangeProperty(x_->display(), t.requestor, t.property, x_->atom("UTF8_STRING"), 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(piece.data()),
                      static_cast<int>(piece.size()));
      t.done = t.next++ == t.pieces.size();
      if (t.stalls && t.next == 1) t.stalled = true;
      return;
    }
  }

  std::vector<std::string> first_, later_;
  std::unique_ptr<platform::xlib::Connection> x_;
  Window window_ = None;
  bool owned_ = false;
  std::vector<Transfer> transfers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qx::native::testing
