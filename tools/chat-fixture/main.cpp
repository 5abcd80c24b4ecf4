// zel-chat-fixture: makes and fills a synthetic Messages database for tests
// and the demo. It writes only to databases marked as synthetic.
#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat-fixture/ChatFixture.hpp"

namespace {

using zel::fixture::ChatFixture;
using zel::fixture::Service;

constexpr const char* kUsage =
    "usage: zel-chat-fixture create <dir>\n"
    "       zel-chat-fixture add-message <db> --handle H --text T [--from-me] [--sent-from A]\n";

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int usage() {
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

struct AddMessage {
  std::string database;
  std::string handle;
  std::optional<std::string> text;
  bool fromMe = false;
  std::optional<std::string> sentFrom;
};

// Returns nothing for any argument it can't place. A value option matches only when a value
// follows and it wasn't given before, so a missing value, a repeat and an unknown word all end in
// the last branch. The word after an option is taken as it stands: `--text --from-me` sets the
// text to "--from-me" and leaves fromMe false.
std::optional<AddMessage> parseAddMessage(const std::vector<std::string_view>& args) {
  if (args.empty() || args[0].starts_with("--")) return std::nullopt;
  AddMessage out;
  out.database = args[0];
  bool haveHandle = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == "--from-me") {
      out.fromMe = true;
    } else if (arg == "--handle" && hasValue && !haveHandle) {
      out.handle = args[++i];
      haveHandle = true;
    } else if (arg == "--text" && hasValue && !out.text) {
      out.text = std::string(args[++i]);
    } else if (arg == "--sent-from" && hasValue && !out.sentFrom) {
      out.sentFrom = std::string(args[++i]);
    } else {
      return std::nullopt;
    }
  }
  // The text may be empty, since `--text ""` still fills the optional, but the handle may not.
  if (!haveHandle || out.handle.empty() || !out.text) return std::nullopt;
  return out;
}

int addMessage(const AddMessage& request) {
  ChatFixture fixture = ChatFixture::open(request.database);
  int64_t handle;
  // Looking up before adding lets repeated runs for one person append to one conversation. The
  // handle has to be settled first, because the chat is found or made by its row.
  if (const auto found = fixture.findHandle(request.handle, Service::kIMessage)) {
    handle = *found;
  } else {
    handle = fixture.addHandle(request.handle, Service::kIMessage);
  }
  int64_t chat;
  if (const auto found = fixture.findDirectChat(handle, Service::kIMessage)) {
    chat = *found;
  } else {
    chat = fixture.addChat(Service::kIMessage, {handle});
  }
  zel::fixture::Message message;
  message.text = request.text;
  message.fromMe = request.fromMe;
  message.sentFrom = request.sentFrom;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Unix seconds with the fraction kept: 1700000000 s and 250000000 ns give 1700000000.25.
  message.at = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  std::printf("%lld\n", static_cast<long long>(fixture.addMessage(chat, handle, message)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With an argc of 0 the range is empty instead of starting past its end. The views point into
  // argv, which outlives them.
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) return usage();
  try {
    if (args[0] == "create" && args.size() == 2) {
      std::printf("%s\n", ChatFixture::createDefault(std::string(args[1])).c_str());
      return 0;
    }
    if (args[0] == "add-message") {
      const auto request = parseAddMessage({args.begin() + 1, args.end()});
      if (!request) return usage();
      return addMessage(*request);
    }
    return usage();
  } catch (const std::exception& error) {
    // Failures thrown by the fixture end here with status 1, which keeps them apart from the 2 of
    // a usage error.
    std::fprintf(stderr, "zel-chat-fixture: %s\n", error.what());
    return kExitFailure;
  }
}
