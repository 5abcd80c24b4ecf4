// Shows the bridge records at work: pairing configurations accepted and
// refused, canonical JSON and digests, address comparison.
#include <cstdio>
#include <string>
#include <vector>

#include "imessage-bridge/BridgeCore/Models.hpp"

using namespace zel::bridge;

namespace {

// Prints the handles, then the outcome. Configuration::create signals a refusal by throwing
// BridgeError, which is caught here so that later calls in main still run.
void tryPairing(const char* mode, const std::vector<std::string>& handles) {
  std::string shown;
  // The parentheses around the conditional matter: without them the quoted handle would join only
  // the ", " branch, and shown would stay empty.
  for (const auto& h : handles) shown += (shown.empty() ? "" : ", ") + ("\"" + h + "\"");
  std::printf("  %-8s [%s]\n", mode, shown.c_str());
  try {
    const Configuration c = Configuration::create(mode, handles, 1766000000);
    std::printf("    accepted: %s\n", canonical(c).c_str());
  } catch (const BridgeError& e) {
    std::printf("    refused:  %s\n", e.description().c_str());
  }
}

}  // namespace

int main() {
  std::printf("Pairing configurations:\n");
  tryPairing("self", {" +15555550100 "});
  tryPairing("contact", {"Owner@Example.COM", "+447700900123"});
  tryPairing("own", {"+15555550100", "+15555550101"});
  tryPairing("self", {"+1 555 555 0100"});
  // These two handles differ only in letter case and a leading space.
  tryPairing("contact", {"a@example.com", " A@example.com"});

  std::printf("\nCanonical JSON and digest of an admitted request:\n");
  // JSON allows the slash in "7/8pm" bare or escaped, so this text shows which form canonical
  // picks.
  const Inbound inbound(digest("GENERATION|guid-1"), 42, "+15555550100", "Book a table at 7/8pm", 1766000000.25);
  // Kept in a variable so the digest covers exactly the text printed.
  const std::string encoded = canonical(inbound);
  std::printf("  %s\n  digest %s\n", encoded.c_str(), digest(encoded).c_str());

  std::printf("\nAddress comparison:\n");
  // The last pair differs in its final digit alone.
  const std::pair<const char*, const char*> pairs[] = {
      {"p:+1 (555) 555-0100", "+15555550100"}, {"E:Owner@Example.com", "owner@example.com"},
      {"+15555550100", "+15555550101"}};
  for (const auto& [a, b] : pairs) {
    std::printf("  %-22s vs %-18s -> %s\n", a, b, sameAddress(std::string(a), b) ? "same" : "different");
  }
  return 0;
}
