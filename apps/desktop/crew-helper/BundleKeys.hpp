#pragma once

#include <string>
#include <string_view>

#include "support/Json.hpp"

// The helper's bundle information keys (values are build settings) and how
// they are read: "true" is the property-list boolean true only, "integer 1"
// the integer 1 only; anything else, a missing key included, counts as not.
namespace qx::helper {

namespace info {
inline constexpr const char* kAllowedParentIdentifier = "QXTeamAllowedParentIdentifier";
inline constexpr const char* kEngineHash = "QXTeamEngineHash";
inline constexpr const char* kDesktopSending = "QXTeamDesktopSending";
inline constexpr const char* kDesktopIdentityVersion = "QXTeamDesktopIdentityVersion";
inline constexpr const char* kQualificationBridge = "QXTeamQualificationBridge";
inline constexpr const char* kTelegram = "QXTeamTelegram";
inline constexpr const char* kTelegramNavigationVersion = "QXTeamTelegramNavigationVersion";
inline constexpr const char* kTelegramRelay = "QXTeamTelegramRelay";
inline constexpr const char* kZelChat = "QXZelChat";
inline constexpr const char* kZelIMessage = "QXZelIMessage";
inline constexpr const char* kZelBoxChat = "QXZelBoxChat";
inline constexpr const char* kTelegramRehearsal = "QXTelegramRehearsal";
inline constexpr const char* kRouteOverrides = "QXTeamRouteOverrides";
inline constexpr const char* kClaudeEdits = "QXTeamClaudeEdits";
inline constexpr const char* kAccounts = "QXTeamAccounts";
inline constexpr const char* kAccountsCliOnly = "QXTeamAccountsCliOnly";
inline constexpr const char* kAdvanced = "QXTeamAdvanced";
inline constexpr const char* kRouting = "QXTeamRouting";
inline constexpr const char* kAccountRouter = "QXTeamAccountRouter";
inline constexpr const char* kLocalRoute = "QXTeamLocalRoute";
}  // namespace info

inline const support::Json* infoValue(const support::Json& information, const char* key) {
  if (!information.is_object()) return nullptr;
  const auto found = information.find(key);
  return found == information.end() ? nullptr : &*found;
}

inline bool isTrue(const support::Json& information, const char* key) {
  const support::Json* value = infoValue(information, key);
  return value && value->is_boolean() && value->get<bool>();
}

inline bool isIntegerOne(const support::Json& information, const char* key) {
  const support::Json* value = infoValue(information, key);
  return value && value->is_number_integer() && value->get<int64_t>() == 1;
}

// The value when it is a string, else nothing.
inline const std::string* infoString(const support::Json& information, const char* key) {
  const support::Json* value = infoValue(information, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Desktop control is built into this helper: "QXTeamDesktopSending" is true
// and "QXTeamDesktopIdentityVersion" is the integer 1.
inline bool desktopCapability(const support::Json& information) {
  return isTrue(information, info::kDesktopSending) &&
         isIntegerOne(information, info::kDesktopIdentityVersion);
}

}  // namespace qx::helper
