#include "platform/linux/PlacedSecretStore.hpp"

namespace qx::platform {

namespace {

// A unit separator keeps record names apart from every service name the
// programs use, which are printable reverse-DNS names.
constexpr std::string_view kRecordSuffix = "\x1fkeyring";
constexpr std::string_view kRecordValue = "secret-service";

const std::vector<uint8_t>& recordValue() {
  static const std::vector<uint8_t> value(kRecordValue.begin(), kRecordValue.end());
  return value;
}

// Whether the file store records (service, account) as a keyring item.
SecretStatus readRecord(SecretStore& files, const std::string& service,
                        const std::string& account) {
  std::vector<uint8_t> value;
  const SecretStatus status = files.read(PlacedSecretStore::recordService(service), account, value);
  if (status == SecretStatus::kSuccess && value != recordValue()) return SecretStatus::kFailure;
  return status;
}

}  // namespace

std::string PlacedSecretStore::recordService(const std::string& service) {
  return service + std::string(kRecordSuffix);
}

SecretStatus PlacedSecretStore::read(const std::string& service, const std::string& account,
                                     std::vector<uint8_t>& value) {
  const SecretStatus inFiles = files_->read(service, account, value);
  if (inFiles != SecretStatus::kNotFound) return inFiles;

  const SecretStatus record = readRecord(*files_, service, account);
  if (record == SecretStatus::kFailure) return SecretStatus::kFailure;
  if (record == SecretStatus::kSuccess) {
    // The item was put into the keyring: only the keyring can answer.
    if (!keyring_) return SecretStatus::kFailure;
    const SecretStatus inKeyring = keyring_->read(service, account, value);
    if (inKeyring != SecretStatus::kNotFound) return inKeyring;
    // The keyring answered (it is there and unlocked) without the item: the
    // owner removed it. A replaceable item is absent from now on.
    if (replaceable_.count(service) == 0 ||
        files_->remove(recordService(service), account) == SecretStatus::kFailure) {
      return SecretStatus::kFailure;
    }
    return SecretStatus::kNotFound;
  }
  if (!keyring_) return SecretStatus::kNotFound;
  const SecretStatus inKeyring = keyring_->read(service, account, value);
  if (inKeyring == SecretStatus::kSuccess) {
    // Found without a record (its add ended between the two steps, or an
    // older tool put it there): record it now, so that a later session
    // without the keyring refuses instead of making a second key.
    files_->add(recordService(service), account, recordValue());
  }
  return inKeyring;
}

SecretStatus PlacedSecretStore::add(const std::string& service, const std::string& account,
                                    const std::vector<uint8_t>& value) {
  std::vector<uint8_t> existing;
  const SecretStatus present = read(service, account, existing);
  if (present == SecretStatus::kSuccess) return SecretStatus::kDuplicate;
  if (present != SecretStatus::kNotFound) return SecretStatus::kFailure;
  if (!keyring_) return files_->add(service, account, value);

  // The record first: it is the one step that cannot happen twice.
  const SecretStatus recorded = files_->add(recordService(service), account, recordValue());
  if (recorded != SecretStatus::kSuccess) return recorded;
  const SecretStatus added = keyring_->add(service, account, value);
  // kDuplicate: an item of that name is in the keyring after all; it is the
  // one the record names.
  if (added == SecretStatus::kFailure) files_->remove(recordService(service), account);
  return added;
}

SecretStatus PlacedSecretStore::remove(const std::string& service, const std::string& account) {
  const SecretStatus fromFiles = files_->remove(service, account);
  const SecretStatus record = readRecord(*files_, service, account);
  SecretStatus fromKeyring = SecretStatus::kNotFound;
  if (keyring_) {
    fromKeyring = keyring_->remove(service, account);
  } else if (record != SecretStatus::kNotFound) {
    fromKeyring = SecretStatus::kFailure;  // recorded there, and out of reach
  }
  if (record != SecretStatus::kNotFound && fromKeyring != SecretStatus::kFailure) {
    files_->remove(recordService(service), account);
  }
  if (fromFiles == SecretStatus::kFailure || fromKeyring == SecretStatus::kFailure) {
    return SecretStatus::kFailure;
  }
  return fromFiles == SecretStatus::kSuccess || fromKeyring == SecretStatus::kSuccess
             ? SecretStatus::kSuccess
             : SecretStatus::kNotFound;
}

}  // namespace qx::platform
