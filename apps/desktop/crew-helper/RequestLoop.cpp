/*
 * Serves request envelopes one at a time until input ends or a request fails. run passes each
 * frame to handle, which checks it against the session, asks for consent before and after
 * dispatch, and wraps the result in a response envelope. dispatch answers desktop control and the
 * open_app account action here and relays the other operations. Failures travel as exceptions up
 * to run, which turns them into the returned refusal, so a request that fails in handle gets no
 * response.
 */
#include "crew-helper/RequestLoop.hpp"

#include <unistd.h>

#include "crew-helper/JsonFields.hpp"
#include "crew-helper/Protocol.hpp"

namespace qx::helper {

using support::Json;

namespace {

constexpr const char* kAccount = "account";
constexpr const char* kAction = "action";
constexpr const char* kOpenApp = "open_app";
constexpr const char* kDesktopControlStatus = "desktopControlStatus";
constexpr const char* kDesktopControlRequest = "desktopControlRequest";
constexpr const char* kData = "data";
constexpr const char* kAppOpen = "appOpen";
constexpr const char* kStatus = "status";
constexpr const char* kReady = "ready";
constexpr const char* kAccessibility = "accessibility";
constexpr const char* kSupported = "supported";
constexpr const char* kTrusted = "trusted";
constexpr const char* kPromptRequested = "promptRequested";
constexpr const char* kHelperIdentifier = "helperIdentifier";
constexpr const char* kProcessId = "processId";
constexpr const char* kBackend = "backend";
constexpr const char* kBackendName = "crew-helper-native";

// Null means the key is absent, so callers can test presence and type in one condition. The
// pointer refers into `object` and must not outlive it.
const Json* member(const Json& object, const char* name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

[[noreturn]] void refuse(std::string_view why) { throw Refusal(why); }

}  // namespace

// promptRequested repeats the argument; it does not say that a prompt was shown.
Json accessibility(platform::Desktop& desktop, bool prompt) {
  return Json{{kSupported, true},
              {kTrusted, desktop.isTrusted(prompt)},
              {kPromptRequested, prompt},
              {kHelperIdentifier, helperIdentifier()},
              {kProcessId, static_cast<int32_t>(::getpid())},
              {kBackend, kBackendName}};
}

RequestLoop::RequestLoop(Dependencies dependencies) : d_(std::move(dependencies)) {}

std::optional<Refusal> RequestLoop::run(std::optional<std::string> frame) {
  for (;;) {
    if (!frame) return std::nullopt;
    try {
      // The answer is written before the next frame is read, so one request is in progress at a
      // time and answers keep the order of requests.
      write(handle(*frame), d_.output);
      frame = d_.input->read(kMaximumRequest);
    } catch (const Refusal& refusal) {
      return refusal;
    } catch (const Json::exception&) {
      // Must stay ahead of the std::exception handler, which would otherwise catch parser errors
      // too and report them as request_failed.
      return Refusal(reason::kInvalidFrame);
    } catch (const std::exception&) {
      return Refusal(reason::kRequestFailed);
    }
  }
}

Json RequestLoop::handle(std::string_view frame) {
  const Session& session = *d_.session;
  const Json envelope = object(frame);

  const Json* version = member(envelope, key::kProtocolVersion);
  // The type test comes first because get would convert: 1.0 is refused although it equals version
  // 1.
  if (!version || !version->is_number_integer() ||
      version->get<int64_t>() != session.protocolVersion) {
    refuse(reason::kInvalidRequest);
  }
  const Json* token = member(envelope, key::kToken);
  if (!token || !token->is_string() || token->get_ref<const std::string&>() != session.token) {
    refuse(reason::kInvalidRequest);
  }
  const Json* requestId = member(envelope, key::kRequestId);
  // Only the type is checked; the value goes back unchanged in the response.
  if (!requestId || !requestId->is_string()) refuse(reason::kInvalidRequest);
  const Json* generation = member(envelope, key::kGeneration);
  if (!generation || uint64Number(*generation) != session.generation) {
    refuse(reason::kInvalidRequest);
  }
  const Json* request = member(envelope, key::kRequest);
  if (!request || !request->is_object()) refuse(reason::kInvalidRequest);
  const Json* operation = member(*request, key::kOperation);
  if (!operation || !operation->is_string()) refuse(reason::kInvalidRequest);

  // Asked before dispatch so that a request without consent has no effect at all.
  if (!d_.consent(false)) refuse(reason::kConsentWithdrawn);
  Json result = dispatch(*request);
  // Consent withdrawn while the request ran: its effect may have happened,
  // but no answer goes out.
  if (!d_.consent(false)) refuse(reason::kConsentWithdrawn);

  return Json{{key::kProtocolVersion, session.protocolVersion},
              {key::kRequestId, *requestId},
              {key::kResult, std::move(result)}};
}

Json RequestLoop::dispatch(const Json& request) {
  const std::string& operation = request.at(key::kOperation).get_ref<const std::string&>();

  if (operation == kAccount) {
    const Json* account = member(request, kAccount);
    const Json* action = account && account->is_object() ? member(*account, kAction) : nullptr;
    if (action && action->is_string() && action->get_ref<const std::string&>() == kOpenApp) {
      // Exactly "operation" and "account" may be present:
      // {"operation":"account","account":{"action":"open_app"}} has size 2, and one more key is
      // refused.
      if (request.size() != 2 || !d_.accountsEnabled) refuse(reason::kInvalidRequest);
      if (!d_.openAccountApp) refuse(reason::kUnavailable);
      return Json{{kData, {{kAppOpen, d_.openAccountApp(*account)}}}};
    }
    // Any other account request is the engine's.
  } else if (operation == kDesktopControlStatus) {
    if (request.size() != 1) refuse(reason::kInvalidRequest);
    return desktopStatus(false);
  } else if (operation == kDesktopControlRequest) {
    // handle has only asked for general consent; raising the prompt also needs the desktop control
    // grant, which the plain status query above does not.
    if (request.size() != 1 || !d_.consent(true)) refuse(reason::kInvalidRequest);
    return desktopStatus(true);
  }

  // Calling an empty function would throw and surface as request_failed; this test gives the case
  // its own reason.
  if (!d_.relay) refuse(reason::kUnavailable);
  Json answer = d_.relay(request);
  if (!answer.is_object()) refuse(reason::kInvalidFrame);
  return answer;
}

Json RequestLoop::desktopStatus(bool prompt) {
  platform::Desktop& desktop = *d_.desktop;
  // sync returns only after the lambda has run, so capturing the local reference is sound.
  Json status = d_.mainQueue->sync([&desktop, prompt] { return accessibility(desktop, prompt); });
  return Json{{kStatus, kReady}, {kData, {{kAccessibility, std::move(status)}}}};
}

}  // namespace qx::helper
