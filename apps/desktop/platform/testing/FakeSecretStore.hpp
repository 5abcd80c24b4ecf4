#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/SecretStore.hpp"

namespace qx::platform {

// An in-memory secret store for tests. Beyond the contract it can be made to
// answer kFailure as a locked Keychain does, can hold any value (a key of
// the wrong length, say), and counts the calls it received. Thread-safe.
class FakeSecretStore : public SecretStore {
 public:
  SecretStatus read(const std::string& service, const std::string& account,
                    std::vector<uint8_t>& value) override;
  SecretStatus add(const std::string& service, const std::string& account,
                   const std::vector<uint8_t>& value) override;
  SecretStatus remove(const std::string& service, const std::string& account) override;

  // While set, the operation answers kFailure and changes nothing.
  void failReads(bool fail);
  void failAdds(bool fail);
  void failRemoves(bool fail);

  // Puts or replaces an item directly, whatever its length; counts no call.
  void put(const std::string& service, const std::string& account, std::vector<uint8_t> value);
  // The item's value, or nullopt when there is none; counts no call.
  std::optional<std::vector<uint8_t>> value(const std::string& service,
                                            const std::string& account) const;
  size_t itemCount() const;

  size_t reads() const;
  size_t adds() const;
  size_t removes() const;

 private:
  using Name = std::pair<std::string, std::string>;

  mutable std::mutex mutex_;
  std::map<Name, std::vector<uint8_t>> items_;
  bool failReads_ = false;
  bool failAdds_ = false;
  bool failRemoves_ = false;
  size_t reads_ = 0;
  size_t adds_ = 0;
  size_t removes_ = 0;
};

}  // namespace qx::platform
