// An item file of the per-user secret store with any name and contents:
// reading gives back exactly the bytes up to the size limit and a failure
// beyond it, and the ledger key is taken only when it is exactly 32 bytes.
// The input is "service \n account \n contents".
// max_len: 70000
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "FuzzScratch.hpp"
#include "imessage-bridge/BridgeCore/StateStore.hpp"
#include "platform/linux/FileSecretStore.hpp"
#include "support/Files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qx::platform::FileSecretStore;
  using qx::platform::SecretStatus;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\n');
  const size_t second = first == std::string_view::npos ? first : input.find('\n', first + 1);
  if (second == std::string_view::npos) return 0;
  const std::string service(input.substr(0, first));
  const std::string account(input.substr(first + 1, second - first - 1));
  const std::string contents(input.substr(second + 1));

  static const std::string root = qx::fuzz::scratchDirectory() + "/secrets";
  std::filesystem::remove_all(root);
  FileSecretStore secrets(root);
  std::vector<uint8_t> value(contents.begin(), contents.end());
  if (secrets.add(service, account, value) != SecretStatus::kSuccess) {
    if (value.size() <= FileSecretStore::kMaxValueBytes) std::abort();
    // Too large to add: plant it as a file, as another program could.
    qx::support::createDirectories(root, 0700);
    qx::support::atomicWrite(root + "/" + FileSecretStore::itemName(service, account), contents,
                             0600, false);
  }
  // The item's file is named by a digest: the names never reach elsewhere.
  if (!std::filesystem::exists(root + "/" + FileSecretStore::itemName(service, account))) {
    std::abort();
  }
  std::vector<uint8_t> read;
  const SecretStatus status = secrets.read(service, account, read);
  if (value.size() <= FileSecretStore::kMaxValueBytes) {
    if (status != SecretStatus::kSuccess || read != value) std::abort();
  } else if (status != SecretStatus::kFailure) {
    std::abort();
  }

  // The ledger key's item: taken when it is exactly 32 bytes, refused
  // otherwise; any other item leaves the key to be made afresh.
  const bool ledgerKey = service == zel::bridge::kKeychainService;
  try {
    const auto key = zel::bridge::StateStore::keychainKey(secrets, account);
    if (ledgerKey ? key != value : key.size() != zel::bridge::kLedgerKeyBytes) std::abort();
  } catch (const zel::bridge::BridgeError&) {
    if (!ledgerKey || value.size() == zel::bridge::kLedgerKeyBytes) std::abort();
  }
  return 0;
}
