/*
 * Builds a fixed, repeatable ledger for the benchmarks, with no clock or random input. fullLedger
 * fills the lists in an order that matters: approvals take their ids from the inbound requests
 * already in place, and each holds an action made by sampleTransaction. The audit entries form a
 * chain in which each one carries the hash of the one before.
 */
#pragma once

// A ledger at every list bound the engine keeps: 500 inbound requests with
// 4 KiB texts, 2000 outgoing sends, 100 approvals and 4096 audit entries.

#include <string>

#include "imessage-bridge/BridgeCore/Models.hpp"

namespace zel::bridge::bench {

inline Transaction sampleTransaction(int n) {
  Transaction t;
  t.taskID = "run-" + std::to_string(n);
  t.provider = "Harbor Bistro";
  t.account = "owner@example.com";
  t.destination = "Table for two by the window";
  t.item = "Tasting menu, 2 seats";
  t.schedule = "2026-12-24 19:30";
  t.timezone = "America/New_York";
  t.totalMinor = 12050 + n;
  t.currency = "USD";
  t.exposures = {{"deposit", 2500, "Charged now, refundable until 24h before"},
                 {"hold", 0, "No hold"},
                 {"cancellation", 5000, "Within 24h of the booking"},
                 {"no_show", 12050, "Full amount"}};
  t.terms = "Deposit applies to the bill.";
  t.quoteID = "Q-" + std::to_string(n);
  t.expiresAt = 1766000300.5 + n;
  return t;
}

inline State fullLedger() {
  State s("A2B7E0C4-1D2E-4F3A-9B8C-0D1E2F3A4B5C");
  s.cursor = 1000000;
  const double t0 = 1766000000.123456;
  std::string text;
  for (int i = 0; text.size() < 4096; ++i) text += "Please book dinner for two \"at 7\" — line " + std::to_string(i) + "\n";
  text.resize(4096);
  for (int i = 0; i < 500; ++i) {
    Inbound in(digest("g|" + std::to_string(i)), 100000 + i, "+15555550100", text, t0 + i);
    in.state = i % 2 ? "done" : "attached";
    if (!(i % 2)) in.runID = "run-" + std::to_string(i);
    s.inbound.push_back(std::move(in));
  }
  for (int i = 0; i < 2000; ++i) {
    // Integer division gives four sends in a row the same number: 4 to 7 share 100001, and the
    // last gets 100499.
    s.outgoing.push_back({"key-" + std::to_string(i), digest(std::to_string(i % 500)),
                          digest("body" + std::to_string(i)), 100000 + i / 4, t0 + i * 0.5,
                          "submitted"});
  }
  for (int i = 0; i < 100; ++i) {
    Approval a;
    // Adding 1000 keeps the suffix at four digits, so the ids are distinct and of equal length.
    a.id = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1" + std::to_string(1000 + i);
    a.code = "0F1E2D3C";
    a.nonce = "11111111-2222-4333-8444-55555555" + std::to_string(1000 + i);
    a.generation = s.generation;
    a.inboundID = s.inbound[static_cast<size_t>(i)].id;
    a.action = sampleTransaction(i);
    a.actionDigest = digest(canonical(a.action));
    a.textConfirmedAt = t0 + i;
    a.state = "consumed";
    s.approvals.push_back(std::move(a));
  }
  std::string previous(64, '0');
  for (int i = 0; i < 4096; ++i) {
    const std::string hash = digest(previous + std::to_string(i));
    s.audit.push_back({t0 + i * 0.25, "admitted", digest(std::to_string(i)), previous, hash});
    previous = hash;
  }
  for (int i = 0; i < 12; ++i) s.incomingTimes["+15555550100"].push_back(t0 + i);
  for (int i = 0; i < 20; ++i) s.outgoingTimes["+15555550100"].push_back(t0 + i);
  return s;
}

}  // namespace zel::bridge::bench
