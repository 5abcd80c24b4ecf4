// The rules of an exact action: what makes it approvable, and how it reads.
#include <time.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "imessage-bridge/BridgeCore/Models.hpp"
#include "support/Text.hpp"

namespace zel::bridge {

namespace text = qx::support::text;

namespace {

// In hundredths, as formatAmount divides by 100: the largest accepted amount is $1,000,000.00. The
// total and each exposure are held to it separately, not their sum.
constexpr int64_t kMaxMinor = 100000000;
constexpr Time kMaxQuoteLifetime = 300;
constexpr std::string_view kCurrency = "USD";
constexpr std::string_view kTimezone = "America/New_York";
constexpr std::array<std::string_view, 4> kExposureKinds = {"deposit", "hold", "cancellation",
                                                            "no_show"};
constexpr size_t kMaxExposureTerms = 2000;
constexpr size_t kMaxDetail = 4000;
constexpr std::string_view kSeparator = " \u00b7 ";

bool amountsHold(const Transaction& t, Time now) {
  if (t.currency != kCurrency || t.totalMinor < 0 || t.totalMinor > kMaxMinor) return false;
  // An expiry equal to now has already lapsed, while one at exactly the limit still passes: with
  // now at 1000, 1000 fails, 1300 passes and 1301 fails.
  if (!(now < t.expiresAt && t.expiresAt <= now + kMaxQuoteLifetime)) return false;
  if (t.timezone != kTimezone || t.exposures.size() != kExposureKinds.size()) return false;
  // Four entries, known kinds only and no repeats together mean that each kind appears exactly
  // once, in whatever order the exposures came. A kind without a charge must still be listed, with
  // minor 0 and its terms.
  std::array<bool, kExposureKinds.size()> seen{};
  for (const auto& e : t.exposures) {
    const auto it = std::find(kExposureKinds.begin(), kExposureKinds.end(), e.kind);
    if (it == kExposureKinds.end()) return false;
    bool& once = seen[static_cast<size_t>(it - kExposureKinds.begin())];
    if (once) return false;
    once = true;
    if (e.minor < 0 || e.minor > kMaxMinor) return false;
    if (e.terms.empty() || e.terms.size() > kMaxExposureTerms) return false;
  }
  return true;
}

// The size limit counts bytes, not characters. A line feed is the one control character let
// through, so a detail may span several lines of the readback.
bool detailHolds(const std::string& value) {
  if (value.size() > kMaxDetail || text::trim(value).empty()) return false;
  bool clean = true;
  text::forEachCodePoint(value, [&](char32_t c) {
    if (c != U'\n' && text::isControlOrFormat(c)) clean = false;
  });
  return clean;
}

}  // namespace

void Transaction::validate(Time now) const {
  if (!amountsHold(*this, now)) throw BridgeError(std::string(messages::kExactAmountsRequired));
  for (const std::string* field :
       {&taskID, &provider, &account, &destination, &item, &schedule, &terms, &quoteID}) {
    if (!detailHolds(*field)) throw BridgeError(std::string(messages::kTransactionDetails));
  }
}

// Expects the nonnegative amounts that amountsHold accepts. The remainder is padded to two digits:
// 12345 gives "$123.45 USD" and 5 gives "$0.05 USD".
std::string Transaction::formatAmount(int64_t minor) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "$%" PRId64 ".%02" PRId64 " USD", minor / 100, minor % 100);
  return buffer;
}

std::string isoUtc(Time time) {
  // Rounds down, so the printed expiry is not later than the real one.
  const time_t seconds = static_cast<time_t>(std::floor(time));
  tm parts{};
  gmtime_r(&seconds, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buffer;
}

// Does not validate by itself. Exposures are printed in their stored order, so the same terms in
// another order read differently.
std::string Transaction::readback() const {
  std::string out;
  out.append(item).append(kSeparator).append(provider);
  out.append("\nAccount: ").append(account);
  out.append("\nDestination: ").append(destination);
  out.append("\n").append(schedule).append(kSeparator).append(timezone);
  out.append("\nPay now: ").append(amount());
  for (const auto& e : exposures) {
    out.append("\n")
        .append(e.kind)
        .append(": ")
        .append(formatAmount(e.minor))
        .append(kSeparator)
        .append(e.terms);
  }
  out.append("\n").append(terms);
  out.append("\nQuote: ").append(quoteID);
  out.append("\nExpires: ").append(isoUtc(expiresAt));
  return out;
}

}  // namespace zel::bridge
