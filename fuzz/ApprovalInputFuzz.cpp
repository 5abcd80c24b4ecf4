// One run of the approval program on fakes: the first byte picks the command
// (approve, verify, takeover, calendar, payKey), the second how the owner
// answers the alert (the first button, the second, or not at all), the rest
// is standard input: an exact-action envelope, a token to verify, a calendar
// request. Every run answers one JSON object with a boolean "ok" and exits 0
// or 1.
// max_len: 70000
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "booking-approval/Approval.hpp"
#include "booking-approval/Protocol.hpp"
#include "platform/linux/OpenSslKeyVault.hpp"
#include "platform/testing/FakeCalendarStore.hpp"
#include "platform/testing/FakeOwnerAuth.hpp"
#include "platform/testing/FakeSecretStore.hpp"
#include "platform/testing/FakeSurfaces.hpp"
#include "support/Json.hpp"

namespace p = zel::approval::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::array<std::string_view, 5> kCommands = {
      p::kApprove, p::kVerify, p::kTakeover, p::kCalendar, p::kPayKey};
  if (size < 2) return 0;
  const std::string_view command = kCommands[data[0] % kCommands.size()];
  const uint8_t answer = data[1] % 3;
  const std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);

  // The keys stay across runs, as they do on the owner's machine.
  static qx::platform::FakeSecretStore secrets;
  static qx::platform::OpenSslKeyVault vault(secrets);
  qx::platform::testing::FakeOwnerAuth auth;
  qx::platform::testing::FakeSurfaces surfaces;
  if (answer < 2) surfaces.scriptAnswers({std::optional<size_t>(answer)});
  qx::platform::testing::FakeCalendarStore calendar;
  zel::approval::Services services{
      auth, surfaces, vault, calendar, [] { return int64_t{1741953600000}; },
      static_cast<uint32_t>(::getuid())};

  const auto result = zel::approval::run(
      command,
      [&](size_t limit, bool& truncated) {
        truncated = input.size() > limit;
        return input.substr(0, limit);
      },
      services);
  if (result.status != 0 && result.status != 1) std::abort();
  const auto parsed = qx::support::parseJson(result.text);
  if (!parsed.is_object()) std::abort();
  const auto ok = parsed.find(p::kOk);
  if (ok == parsed.end() || !ok->is_boolean()) std::abort();
  if (ok->get<bool>() != (result.status == 0)) std::abort();
  return 0;
}
