#pragma once

#include "imessage-bridge/BridgeCore/Models.hpp"

namespace zel::bridge::testing {

// A valid exact action for run "run-1": $123.45 now, all four exposures,
// quoted until `expiresAt`.
inline Transaction sampleTransaction(Time expiresAt) {
  Transaction t;
  t.taskID = "run-1";
  t.provider = "Harbor Bistro";
  t.account = "owner@example.com";
  t.destination = "Table for 2";
  t.item = "Dinner";
  t.schedule = "2026-12-24 19:30";
  t.timezone = "America/New_York";
  t.totalMinor = 12345;
  t.currency = "USD";
  t.exposures = {{"deposit", 2500, "Charged now"}, {"hold", 0, "None"},
                 {"cancellation", 5000, "Within 24h"}, {"no_show", 12345, "Full"}};
  t.terms = "Deposit applies to the bill.";
  t.quoteID = "Q-77";
  t.expiresAt = expiresAt;
  return t;
}

}  // namespace zel::bridge::testing
