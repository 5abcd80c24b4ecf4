/*
 * Runs the services script as a child process and talks to it in lines of text. Construction reads
 * NAME=value lines until the script says it is ready; after that each command is one line out and
 * one line back. The variables collected at the start serve both environment() and
 * exportToProcess(), and the latter remembers what it replaced so that the destructor can put it
 * back.
 */
#include "platform/testing/OwnerServices.hpp"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace qx::platform::testing {

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kReady = "ready";
constexpr std::string_view kOk = "ok";
// Starting everything takes about two seconds; a loaded machine may need more.
constexpr std::chrono::seconds kStartLimit{60};
constexpr std::chrono::seconds kCommandLimit{30};

}  // namespace

OwnerServices::OwnerServices(const Options& options) {
  std::vector<std::string> args = {QX_OWNER_SERVICES_SCRIPT, directory_.file("services")};
  if (options.keyring) args.push_back("--keyring");
  if (options.notifications) {
    std::string capabilities;
    for (const auto& capability : *options.notifications) {
      // For example {"body", "actions"} becomes "body,actions". An empty list still passes the
      // option, unlike nullopt, which leaves it out.
      capabilities += (capabilities.empty() ? "" : ",") + capability;
    }
    args.push_back("--notifications=" + capabilities);
  }
  if (options.fprintd) args.push_back(options.virtualDevice ? "--fprintd" : "--fprintd=no-device");
  script_ = std::make_unique<support::Child>(kPython, args, std::vector<std::string>{});
  for (;;) {
    const auto line = script_->receive(kStartLimit);
    if (!line) throw std::runtime_error("owner services did not start");
    if (*line == kReady) break;
    const size_t equals = line->find('=');
    // A line that is neither the ready word nor an assignment is taken as the reason for failure.
    if (equals == std::string::npos) throw std::runtime_error("owner services: " + *line);
    // Split at the first equals sign, so a value such as "unix:path=/tmp/bus" keeps its own.
    variables_[line->substr(0, equals)] = line->substr(equals + 1);
  }
}

OwnerServices::~OwnerServices() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // End of input: the script stops and reaps its daemons, then exits.
  script_->closeInput();
  script_->wait();
}

std::vector<std::string> OwnerServices::environment() const {
  std::vector<std::string> lines;
  for (const auto& [name, value] : variables_) lines.push_back(name + "=" + value);
  return lines;
}

void OwnerServices::exportToProcess() {
  for (const auto& [name, value] : variables_) {
    // Only the first export saves the old value; a second one would otherwise save our own.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

support::Json OwnerServices::command(const std::string& line) {
  // Held from send to receive, so that concurrent callers each get the answer to their own
  // command.
  std::lock_guard lock(mutex_);
  script_->send(line);
  const auto answer = script_->receive(kCommandLimit);
  if (!answer || answer->compare(0, kOk.size(), kOk) != 0) {
    throw std::runtime_error(line + ": " + answer.value_or("no answer"));
  }
  if (answer->size() == kOk.size()) return nullptr;
  return support::parseJson(answer->substr(kOk.size() + 1));
}

}  // namespace qx::platform::testing
