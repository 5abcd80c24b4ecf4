/*
 * Builds random UUIDs in upper-case text form and checks that form; the check does not look at the
 * version or variant bits.
 */
#include "support/Uuid.hpp"

#include "support/Crypto.hpp"

namespace qx::support {

std::string upperUuid() {
  Bytes b = randomBytes(16);
  // Keeps the low four bits: 0xAB becomes 0x4B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

bool isUpperUuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace qx::support
