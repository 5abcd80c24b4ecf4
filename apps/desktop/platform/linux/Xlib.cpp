#include "platform/linux/Xlib.hpp"

#include <mutex>

namespace qx::platform::xlib {

namespace {

// A window that disappears between two requests raises BadWindow; that is an
// answer ("no value"), not a reason to end the program.
int ignoreErrors(::Display*, XErrorEvent*) { return 0; }

// The lost connection is reported through alive(); nothing to print.
int ignoreIoError(::Display*) { return 0; }

void prepare() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(&ignoreErrors);
    XSetIOErrorHandler(&ignoreIoError);
  });
}

}  // namespace

Connection::Connection(::Display* display) : display_(display) {
  static std::atomic<uint64_t> opened{0};
  serial_ = ++opened;
  // Called instead of exit(): Xlib then fails every later request.
  XSetIOErrorExitHandler(display_, &Connection::lost, this);
}

Connection::~Connection() { XCloseDisplay(display_); }

void Connection::lost(::Display*, void* connection) {
  static_cast<Connection*>(connection)->alive_.store(false);
}

std::unique_ptr<Connection> Connection::open() {
  prepare();
  ::Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  return std::unique_ptr<Connection>(new Connection(display));
}

}  // namespace qx::platform::xlib
