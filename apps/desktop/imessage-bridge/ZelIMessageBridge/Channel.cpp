/*
 * Answers line-delimited JSON requests by calling the bridge. serve reads a line, runs
 * Channel::handle on the engine queue and writes one answer line before it reads the next. handle
 * checks the request's shape and, outside a fixture run, that the configuration file still has the
 * digest given at construction; only then does dispatch pick the bridge call by method name.
 * Failures travel as exceptions up to handle, which turns them into error answers, so a bad
 * request does not end the loop.
 */
#include "imessage-bridge/ZelIMessageBridge/Channel.hpp"

#include <unistd.h>

#include "imessage-bridge/ZelIMessageBridge/CommandLine.hpp"
#include "imessage-bridge/ZelIMessageBridge/Commands.hpp"
#include "support/Files.hpp"
#include "support/Text.hpp"

namespace zel::bridge::program {

using qx::support::Json;

namespace {

// A failure that answers with its own sentence.
struct Answer {
  // A view, not a copy: the text must outlive the unwinding up to handle, so throw constants here
  // and not a string built on the spot.
  std::string_view message;
};

// A string parameter, or the missing-argument answer.
std::string stringParam(const Json& params, const char* key) {
  const auto it = params.find(key);
  if (it == params.end() || !it->is_string()) throw Answer{messages::kMissingArgument};
  return it->get<std::string>();
}

// Goes through the canonical text and parses it back, so an answer shows a record with the same
// fields and values as its canonical encoding.
template <typename Record>
Json recordJson(const Record& record) {
  return qx::support::parseJson(canonical(record));
}

std::string errorAnswer(std::string_view message, const Json& id) {
  Json answer = Json::object();
  answer["error"] = std::string(message);
  answer["id"] = id;
  return qx::support::writeJson(answer);
}

}  // namespace

// The digest covers the repaired text, not the raw bytes. A digest to be compared with this one
// has to be made the same way.
std::string configurationDigest(const std::string& configURL) {
  return digest(qx::support::text::repairUtf8(readTrustedFile(configURL)));
}

Channel::Channel(Bridge& bridge, std::string configURL, std::string configDigest, bool fixtureRun,
                 std::shared_ptr<std::atomic<bool>> fixtureFlag)
    : bridge_(bridge),
      configURL_(std::move(configURL)),
      configDigest_(std::move(configDigest)),
      fixtureRun_(fixtureRun),
      fixtureFlag_(std::move(fixtureFlag)) {}

std::string Channel::handle(std::string_view rawLine) {
  // Stays null until the envelope has passed its checks, so a line that cannot be parsed or lacks
  // a string id or method is answered with a null id.
  Json id = nullptr;
  try {
    const std::string line = qx::support::text::repairUtf8(rawLine);
    if (line.size() > kMaxRequestBytes) throw Answer{messages::kInvalidRpc};
    const Json request = qx::support::parseJson(line);
    if (!request.is_object()) throw Answer{messages::kInvalidRpc};
    const auto idIt = request.find("id");
    const auto methodIt = request.find("method");
    if (idIt == request.end() || !idIt->is_string() || methodIt == request.end() ||
        !methodIt->is_string()) {
      throw Answer{messages::kInvalidRpc};
    }
    id = *idIt;
    // Checked again on each request and before dispatch, so after a change even a status request
    // kills the bridge and gets the error instead of its result.
    if (!fixtureRun_ && !pairingUnchanged()) {
      bridge_.kill();
      throw Answer{messages::kConfigurationChanged};
    }
    // Absent params, or params of another type, count as an empty object; methods that need a
    // parameter then give the missing-argument answer.
    const auto paramsIt = request.find("params");
    const Json params =
        paramsIt != request.end() && paramsIt->is_object() ? *paramsIt : Json::object();
    Json answer = Json::object();
    answer["id"] = id;
    answer["result"] = dispatch(methodIt->get<std::string>(), params);
    return qx::support::writeJson(answer);
  } catch (const Answer& answer) {
    return errorAnswer(answer.message, id);
  } catch (const BridgeError& error) {
    return errorAnswer(error.description(), id);
  } catch (...) {
    // Parse errors, system errors and the like get one general sentence, so their details do not
    // reach the client.
    return errorAnswer(messages::kOperationFailed, id);
  }
}

bool Channel::pairingUnchanged() const {
  try {
    return configurationDigest(configURL_) == configDigest_;
  } catch (const std::system_error& error) {
    // A link, a file that is not regular or one far too large stands where
    // the pairing was: that is a changed pairing, not an unreadable one.
    const int code = error.code().value();
    if (code == ELOOP || code == EINVAL || code == EFBIG) return false;
    // Other errors say nothing about whether the pairing changed. They reach handle's last catch:
    // the request fails without being dispatched, but the bridge is not killed and the next
    // request checks again.
    throw;
  }
}

Json Channel::dispatch(const std::string& method, const Json& params) {
  if (method == "poll") {
    Json events = Json::array();
    // Polling comes first, so the two flags below describe the bridge as the poll left it.
    for (const auto& inbound : bridge_.poll()) events.push_back(recordJson(inbound));
    return Json{{"events", events},
                {"enabled", bridge_.state().enabled},
                {"liveSend", bridge_.liveSend()}};
  }
  if (method == "claim") return bridge_.claim(stringParam(params, "id"));
  if (method == "attach") {
    // Both parameters are read before the bridge is called, so a request that lacks one changes
    // nothing.
    const std::string requestID = stringParam(params, "id");
    const std::string runID = stringParam(params, "runID");
    bridge_.attach(requestID, runID);
    return true;
  }
  if (method == "reply") {
    const std::string requestID = stringParam(params, "id");
    const std::string key = stringParam(params, "key");
    const std::string text = stringParam(params, "text");
    return bridge_.reply(requestID, key, text);
  }
  if (method == "pilotTuneup") {
    // Refused in a fixture run, without the local pilot switch, or when any parameter is given.
    if (fixtureRun_ || !switchOn(switches::kLocalPilot) || !params.empty()) {
      throw Answer{messages::kPilotOnly};
    }
    return bridge_.pilotTuneup();
  }
  if (method == "complete") {
    bridge_.complete(stringParam(params, "id"));
    return true;
  }
  if (method == "prepare") {
    const auto action = params.find("action");
    if (action == params.end()) throw Answer{messages::kMissingTransaction};
    const std::string requestID = stringParam(params, "id");
    // Thrown as a plain exception, so an action of the wrong type gets the general failure
    // sentence, while an absent one gets its own.
    if (!action->is_object()) throw std::invalid_argument("action is not an object");
    const Transaction transaction = decodeText<Transaction>(qx::support::writeJson(*action));
    return recordJson(bridge_.prepare(requestID, transaction));
  }
  if (method == "kill") {
    bridge_.kill();
    return true;
  }
  if (method == "status") {
    Json requests = Json::array();
    for (const auto& inbound : bridge_.state().inbound) {
      requests.push_back(Json{{"id", inbound.id}, {"state", inbound.state}});
    }
    Json approvals = Json::array();
    for (const auto& approval : bridge_.state().approvals) {
      approvals.push_back(Json{{"id", approval.id}, {"state", approval.state}});
    }
    Json status{{"enabled", bridge_.state().enabled},
                {"liveSend", bridge_.liveSend()},
                {"requests", requests},
                {"approvals", approvals}};
    // The field is present only in a fixture run, and a null flag reads as false.
    if (fixtureRun_) status["fixtureCallbackRan"] = fixtureFlag_ && fixtureFlag_->load();
    return status;
  }
  if (method == "audit") {
    Json audit = Json::array();
    for (const auto& entry : bridge_.state().audit) audit.push_back(recordJson(entry));
    return audit;
  }
  throw Answer{messages::kUnsupportedMethod};
}

namespace {

// Reads one line without its line end ("\n" or "\r\n"). Keeps at most
// kMaxRequestBytes + 2 bytes of it, enough to strip a "\r" from a line of
// the greatest allowed length and still see that a longer one is too long.
// False at end of input with nothing read.
bool readLine(int fd, std::string& line, std::string& buffer) {
  constexpr size_t kKept = kMaxRequestBytes + 2;
  line.clear();
  bool any = false;
  bool dropped = false;
  const auto keep = [&](size_t count) {
    const size_t room = kKept - std::min(line.size(), kKept);
    line.append(buffer, 0, std::min(count, room));
    // Stays set once any byte of the line has been discarded, even if later chunks are empty.
    dropped = dropped || count > room;
  };
  for (;;) {
    // The buffer can hold several lines from one read. What follows the line feed stays there for
    // the next call, so the caller must pass the same buffer each time.
    const size_t newline = buffer.find('\n');
    if (newline != std::string::npos) {
      keep(newline);
      buffer.erase(0, newline + 1);
      // After a drop the last kept byte is not the end of the line, so a "\r" there is not part of
      // a line end.
      if (!dropped && !line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    if (!buffer.empty()) {
      any = true;
      keep(buffer.size());
      buffer.clear();
    }
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the input just as end of file does.
    if (n <= 0) return any;  // a last line without a line feed still counts
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

bool serve(int input, int output, Channel& channel, qx::support::SerialQueue& engineQueue) {
  std::string line;
  std::string buffer;
  while (readLine(input, line, buffer)) {
    // sync returns only when handle is done, so capturing the line by reference is sound and
    // answers keep the order of the requests.
    std::string answer = engineQueue.sync([&] { return channel.handle(line); });
    answer.push_back('\n');
    try {
      qx::support::writeAll(output, answer);
    } catch (const std::system_error&) {
      return false;  // the answer is lost: nobody reads them any more
    }
  }
  return true;
}

}  // namespace zel::bridge::program
