// Newline-framed input from the desktop app through the helper's frame
// reader and request envelope: every frame is answered with one envelope or
// refused; nothing else escapes (a Refusal, a JSON error or the engine's
// relayed answer).
// max_len: 270000
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>

#include "MainThread.hpp"
#include "crew-helper/Frames.hpp"
#include "crew-helper/Protocol.hpp"
#include "crew-helper/RequestLoop.hpp"
#include "platform/testing/FakeDesktop.hpp"
#include "support/Files.hpp"

namespace {

using qx::support::Json;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qx::fuzz::MainThread main;
  static qx::platform::testing::FakeDesktop desktop;
  static qx::helper::Session session = [] {
    qx::helper::Session s;
    s.token = std::string(64, 'a');
    s.generation = 7;
    return s;
  }();

  // The input as a file to read from; the answers go nowhere.
  const int input = ::memfd_create("frames", MFD_CLOEXEC);
  if (input < 0) std::abort();
  qx::support::UniqueFd in(input);
  qx::support::writeAll(in.get(), data, size);
  ::lseek(in.get(), 0, SEEK_SET);
  static const qx::support::UniqueFd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));

  qx::helper::Frames frames(in.get());
  qx::helper::RequestLoop::Dependencies d;
  d.session = &session;
  d.input = &frames;
  d.output = sink.get();
  d.desktop = &desktop;
  d.mainQueue = &main.loop;
  d.consent = [](bool) { return true; };
  d.accountsEnabled = true;
  d.openAccountApp = [](const Json& account) { return Json{{"opened", account.size()}}; };
  d.relay = [](const Json& request) {
    // The engine answers with what it got, once an object and once not.
    return request.size() % 2 == 0 ? Json{{"echo", request}} : Json::array({request});
  };
  qx::helper::RequestLoop loop(std::move(d));
  try {
    loop.run(frames.read(qx::helper::kMaximumRequest));
  } catch (const qx::helper::Refusal&) {
    // The first frame itself was refused by the reader.
  }
  return 0;
}
