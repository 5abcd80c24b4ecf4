/*
 * Keeps secrets in a map keyed by service and account, with switches that make reads, adds or
 * removes fail. The three store operations share one order: take the lock, count the call, check
 * the switch, and only then touch the map. Direct access for the test skips the counters and
 * switches, so a test can prepare or inspect items while the operations are failing.
 */
#include "platform/testing/FakeSecretStore.hpp"

namespace qx::platform {

SecretStatus FakeSecretStore::read(const std::string& service, const std::string& account,
                                   std::vector<uint8_t>& value) {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so a refused read still shows up in the count.
  ++reads_;
  if (failReads_) return SecretStatus::kFailure;
  const auto it = items_.find({service, account});
  // On this path and on failure, the caller's buffer keeps what it held before.
  if (it == items_.end()) return SecretStatus::kNotFound;
  value = it->second;
  return SecretStatus::kSuccess;
}

SecretStatus FakeSecretStore::add(const std::string& service, const std::string& account,
                                  const std::vector<uint8_t>& value) {
  std::lock_guard lock(mutex_);
  ++adds_;
  if (failAdds_) return SecretStatus::kFailure;
  // An existing item is left as it was: adding A and then B under one name answers kDuplicate the
  // second time and keeps A.
  return items_.try_emplace({service, account}, value).second ? SecretStatus::kSuccess
                                                              : SecretStatus::kDuplicate;
}

SecretStatus FakeSecretStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  ++removes_;
  if (failRemoves_) return SecretStatus::kFailure;
  // Names are unique in the map, so erase answers 1 or 0, and 0 means there was nothing to remove.
  return items_.erase({service, account}) == 1 ? SecretStatus::kSuccess : SecretStatus::kNotFound;
}

void FakeSecretStore::failReads(bool fail) {
  std::lock_guard lock(mutex_);
  failReads_ = fail;
}

void FakeSecretStore::failAdds(bool fail) {
  std::lock_guard lock(mutex_);
  failAdds_ = fail;
}

void FakeSecretStore::failRemoves(bool fail) {
  std::lock_guard lock(mutex_);
  failRemoves_ = fail;
}

void FakeSecretStore::put(const std::string& service, const std::string& account,
                          std::vector<uint8_t> value) {
  std::lock_guard lock(mutex_);
  // Unlike add, this overwrites an existing item.
  items_[{service, account}] = std::move(value);
}

std::optional<std::vector<uint8_t>> FakeSecretStore::value(const std::string& service,
                                                           const std::string& account) const {
  std::lock_guard lock(mutex_);
  const auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

size_t FakeSecretStore::itemCount() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

size_t FakeSecretStore::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

size_t FakeSecretStore::adds() const {
  std::lock_guard lock(mutex_);
  return adds_;
}

size_t FakeSecretStore::removes() const {
  std::lock_guard lock(mutex_);
  return removes_;
}

}  // namespace qx::platform
