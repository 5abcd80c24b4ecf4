// zel-ledger-inspect --state-dir DIR: reads a bridge's ledger without
// writing to its directory and reports whether its audit chain is intact.
#include <iostream>
#include <string>
#include <vector>

#include "imessage-bridge/ZelIMessageBridge/CommandLine.hpp"
#include "ledger-inspect/LedgerInspect.hpp"
#include "platform/linux/DesktopServices.hpp"
#include "platform/linux/FileSecretStore.hpp"

namespace {
constexpr std::string_view kUsage = "Use: zel-ledger-inspect --state-dir DIR";
}

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const auto directory = zel::bridge::program::value(args, zel::bridge::program::flags::kStateDir);
  if (!directory || directory->empty()) {
    std::cerr << kUsage << "\n";
    return 1;
  }
  try {
    // The bridge's choice of store: the session's keyring when there is one,
    // the per-user files otherwise, each key read from where it was put.
    const auto secrets =
        qx::platform::desktopSecretStore(qx::platform::FileSecretStore::defaultRoot());
    return zel::inspect::inspect(*directory, *secrets, std::cout);
  } catch (const std::exception& error) {
    std::cout << zel::inspect::sentences::kUnreadable << ": " << error.what() << ".\n";
    return 1;
  }
}
