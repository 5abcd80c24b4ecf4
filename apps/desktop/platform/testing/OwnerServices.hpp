#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/Child.hpp"
#include "support/Json.hpp"
#include "support/testing/TempDir.hpp"

namespace qx::platform::testing {

// The owner's desktop services for one test, on private D-Bus buses, run by
// tools/owner-services/owner_services.py: gnome-keyring's Secret Service, a
// notification server (dbusmock) and the real fprintd over libfprint's
// virtual device with a polkit stand-in. Every daemon is a child of the
// script, which stops and reaps them all when this object goes away, or when
// the test process ends in any way (its input closes).
class OwnerServices {
 public:
  struct Options {
    bool keyring = false;
    // Capabilities of the notification server; nullopt: no server.
    std::optional<std::vector<std::string>> notifications;
    bool fprintd = false;
    bool virtualDevice = true;  // with fprintd: whether it has a reader

    Options& withKeyring() {
      keyring = true;
      return *this;
    }
    Options& withNotifications(std::vector<std::string> capabilities) {
      notifications = std::move(capabilities);
      return *this;
    }
    Options& withFprintd(bool reader = true) {
      fprintd = true;
      virtualDevice = reader;
      return *this;
    }
  };

  // Throws std::runtime_error when the services cannot be started.
  explicit OwnerServices(const Options& options);
  // Stops them; restores this process's environment if it was changed.
  ~OwnerServices();
  OwnerServices(const OwnerServices&) = delete;
  OwnerServices& operator=(const OwnerServices&) = delete;

  // "NAME=value" for the environment of a program under test.
  std::vector<std::string> environment() const;
  // Sets the same variables in this process (for backends tested in it).
  void exportToProcess();

  // Runs one command of the script ("keyring lock", "fprint send SCAN p1",
  // "notify calls"...); returns its JSON result (null when it has none).
  // Throws std::runtime_error when it answers with an error. Thread-safe.
  support::Json command(const std::string& line);

  // Enrols `finger` with the virtual print `print`.
  void enroll(const std::string& finger, const std::string& print) {
    command("fprint enroll " + finger + " " + print);
  }
  // Sends a command to the virtual reader once it is claimed.
  void reader(const std::string& instruction) { command("fprint send " + instruction); }

 private:
  support::testing::TempDir directory_{"qx-owner-services"};
  std::unique_ptr<support::Child> script_;
  std::map<std::string, std::string> variables_;
  std::map<std::string, std::optional<std::string>> saved_;
  std::mutex mutex_;
};

}  // namespace qx::platform::testing
