/*
 * Reduces handles to one spelling and decides whether a pairing configuration may be created or,
 * once loaded, still be used. Creation and validation share one check of mode and handles:
 * creation keeps its canonical result, validation compares that result with what is stored.
 * Address comparison stands apart, applying no form check and reducing both sides to a looser
 * plain form.
 */
#include "imessage-bridge/BridgeCore/Models.hpp"

#include <algorithm>

#include "support/Crypto.hpp"
#include "support/Text.hpp"
#include "support/Uuid.hpp"

namespace zel::bridge {

namespace text = qx::support::text;

std::string digest(std::string_view text) { return qx::support::sha256Hex(text); }

// ---- handles and addresses ----

std::string canonicalHandle(std::string_view handle) { return text::lower(text::trim(handle)); }

namespace {

// Expects a handle that is already canonical, since the email pattern lists lower-case letters
// only. A number needs 8 to 15 digits after the plus and no leading zero, so +1234567 is refused.
bool isAllowedHandle(const std::string& handle) {
  static const text::Regex phone(R"(^\+[1-9][0-9]{7,14}$)");
  static const text::Regex email(R"(^[a-z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-z0-9.-]+\.[a-z]{2,}$)");
  return handle.size() <= kMaxHandleBytes && (phone.search(handle) || email.search(handle));
}

// Creation steps 1-4: returns the canonical handles or throws.
std::vector<std::string> checkedHandles(std::string_view mode,
                                        const std::vector<std::string>& handles) {
  const bool knownMode = mode == modes::kSelf || mode == modes::kContact || mode == modes::kOwn;
  if (!knownMode || handles.empty() || handles.size() > kMaxHandles ||
      (mode == modes::kOwn && handles.size() != 1)) {
    throw BridgeError(std::string(messages::kChooseMode));
  }
  std::vector<std::string> canonicalHandles;
  canonicalHandles.reserve(handles.size());
  for (const auto& handle : handles) {
    std::string canonicalForm = canonicalHandle(handle);
    if (!isAllowedHandle(canonicalForm)) throw BridgeError(std::string(messages::kHandleForm));
    canonicalHandles.push_back(std::move(canonicalForm));
  }
  // Comparing canonical forms catches handles that differ just in case or outer spaces. Four
  // handles need six comparisons.
  for (size_t i = 0; i < canonicalHandles.size(); ++i) {
    for (size_t j = i + 1; j < canonicalHandles.size(); ++j) {
      if (canonicalHandles[i] == canonicalHandles[j]) {
        throw BridgeError(std::string(messages::kDuplicateHandles));
      }
    }
  }
  return canonicalHandles;
}

}  // namespace

Configuration Configuration::create(std::string_view mode, const std::vector<std::string>& handles,
                                    Time now) {
  Configuration configuration;
  configuration.handles = checkedHandles(mode, handles);
  configuration.version = 1;
  configuration.generation = qx::support::upperUuid();
  configuration.mode = std::string(mode);
  configuration.consentedAt = now;
  return configuration;
}

void Configuration::validate() const {
  // The negated comparison also refuses a NaN time, which consentedAt <= 0 would let through.
  if (version != 1 || generation.empty() || !(consentedAt > 0)) {
    throw BridgeError(std::string(messages::kOnboardAgain));
  }
  // Stored handles must equal their canonical forms in the same order. A bad mode, form or
  // duplicate throws inside checkedHandles first.
  if (checkedHandles(mode, handles) != handles) {
    throw BridgeError(std::string(messages::kHandlesNotCanonical));
  }
}

std::string plainAddress(std::string_view address) {
  std::string plain = canonicalHandle(address);
  if (plain.rfind("e:", 0) == 0 || plain.rfind("p:", 0) == 0) plain.erase(0, 2);
  if (plain.empty() || plain[0] != '+') return plain;
  std::string kept = "+";
  size_t offset = 1;
  while (offset < plain.size()) {
    const size_t start = offset;
    // decodeAt moves offset past one character, so the bytes from start to offset are copied
    // whole: +1 (555) 010 becomes +1555010.
    const char32_t c = text::decodeAt(plain, offset);
    if (text::isNumeric(c)) kept.append(plain, start, offset - start);
  }
  return kept;
}

bool sameAddress(const std::optional<std::string>& a, std::string_view b) {
  if (!a || a->empty()) return false;
  return plainAddress(*a) == plainAddress(b);
}

}  // namespace zel::bridge
