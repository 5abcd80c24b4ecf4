/*
 * Checks the limits a transaction must meet before it is accepted, and the exact text read back to
 * the owner. Each validation case starts from a fresh valid sample, changes one thing and compares
 * the resulting message, where an empty string means accepted. Time is passed in as a fixed value,
 * so expiry results do not depend on the clock.
 */
#include <gtest/gtest.h>

#include <functional>

#include "BridgeErrorOf.hpp"
#include "SampleTransaction.hpp"
#include "imessage-bridge/BridgeCore/Models.hpp"

namespace zel::bridge {
namespace {

constexpr Time kNow = 1800000000;

// Expires 300 seconds ahead, the longest lifetime accepted, so one second more is already refused.
Transaction validTransaction() { return testing::sampleTransaction(kNow + 300); }

std::string failure(const Transaction& t) {
  return testing::bridgeError([&] { t.validate(kNow); });
}

TEST(TransactionValidate, AmountsExpiryAndTerms) {
  using Change = std::function<void(Transaction&)>;
  const std::string amounts(messages::kExactAmountsRequired);
  // Expiry must lie after now and at most 300 s ahead: +0.001 passes, +0 and +301 fail. The total
  // may reach 100000000 minor units. The four exposure kinds must each appear once, in any order:
  // swapping two passes, while "hold" twice fails although there are still four entries.
  const std::pair<Change, std::string> cases[] = {
      {[](Transaction&) {}, ""},
      {[](Transaction& t) { t.expiresAt = kNow + 301; }, amounts},
      {[](Transaction& t) { t.expiresAt = kNow; }, amounts},
      {[](Transaction& t) { t.expiresAt = kNow + 0.001; }, ""},
      {[](Transaction& t) { t.currency = "usd"; }, amounts},
      {[](Transaction& t) { t.totalMinor = -1; }, amounts},
      {[](Transaction& t) { t.totalMinor = 100000000; }, ""},
      {[](Transaction& t) { t.totalMinor = 100000001; }, amounts},
      {[](Transaction& t) { t.timezone = "UTC"; }, amounts},
      {[](Transaction& t) { t.exposures[1].kind = "hold"; t.exposures[0].kind = "hold"; }, amounts},
      {[](Transaction& t) { std::swap(t.exposures[0], t.exposures[3]); }, ""},
      {[](Transaction& t) { t.exposures.pop_back(); }, amounts},
      {[](Transaction& t) { t.exposures.push_back(t.exposures[0]); }, amounts},
      {[](Transaction& t) { t.exposures[2].terms = ""; }, amounts},
      {[](Transaction& t) { t.exposures[2].terms = std::string(2001, 'x'); }, amounts},
      {[](Transaction& t) { t.exposures[2].minor = 100000001; }, amounts},
      // Amount failures are reported before text failures.
      {[](Transaction& t) { t.currency = "EUR"; t.provider = ""; }, amounts},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Transaction t = validTransaction();
    cases[i].first(t);
    EXPECT_EQ(failure(t), cases[i].second) << i;
  }
}

TEST(TransactionValidate, TextFields) {
  const std::string details(messages::kTransactionDetails);
  // A newline is allowed, but a tab or zero-width space is not, and blank text counts as missing.
  // In the padded case 1 + 3999 + 1 makes 4001 characters, which is refused though trimming would
  // leave 3999.
  const std::pair<std::string, std::string> values[] = {
      {"Harbor\nBistro", ""},         {"Harbor\tBistro", details},
      {"Harbor\u200bBistro", details}, {" \n ", details},
      {"", details},                  {std::string(4000, 'x'), ""},
      {std::string(4001, 'x'), details},
      {" " + std::string(3999, 'x') + " ", details},  // counted before trimming
      {"Caf\u00e9 \U0001F37D", ""},
  };
  // Pointers to members let the same nine values run against four fields, giving 36 checks.
  for (std::string Transaction::*field :
       {&Transaction::taskID, &Transaction::provider, &Transaction::quoteID, &Transaction::terms}) {
    for (const auto& [value, expected] : values) {
      Transaction t = validTransaction();
      t.*field = value;
      EXPECT_EQ(failure(t), expected) << value.substr(0, 20);
    }
  }
}

TEST(TransactionReadback, AmountsAndLines) {
  EXPECT_EQ(Transaction::formatAmount(12345), "$123.45 USD");
  // Cents are padded to two digits; the next line shows that thousands get no separator.
  EXPECT_EQ(Transaction::formatAmount(5), "$0.05 USD");
  EXPECT_EQ(Transaction::formatAmount(100000000), "$1000000.00 USD");
  Transaction t = validTransaction();
  // The fraction is cut off, not rounded: 00.75 seconds reads back as 00, where rounding would
  // give 01.
  t.expiresAt = 1793196300.75;  // 2026-10-28T14:05:00.75Z
  // Exposures appear in their stored order, and a zero amount still gets its line.
  EXPECT_EQ(t.readback(),
            "Dinner \u00b7 Harbor Bistro\n"
            "Account: owner@example.com\n"
            "Destination: Table for 2\n"
            "2026-12-24 19:30 \u00b7 America/New_York\n"
            "Pay now: $123.45 USD\n"
            "deposit: $25.00 USD \u00b7 Charged now\n"
            "hold: $0.00 USD \u00b7 None\n"
            "cancellation: $50.00 USD \u00b7 Within 24h\n"
            "no_show: $123.45 USD \u00b7 Full\n"
            "Deposit applies to the bill.\n"
            "Quote: Q-77\n"
            "Expires: 2026-10-28T14:05:00Z");
}

}  // namespace
}  // namespace zel::bridge
