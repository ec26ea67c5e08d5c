// Proposal objects of fixed shape (settings update, node removal) in their
// normal form, the deposit the active settings ask of a proposer, and the
// strict key and integer checks the other governance steps reuse. Pure.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "meshd/frame/amounts.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::governance {

using Json = platform::json::Json;
using KeySet = std::set<std::string, std::less<>>;

// The nine proposal types.
bool isGovernanceProposalType(std::string_view type);
const KeySet& governanceProposalTypes();

// The deposit mismatch, followed by ": required N amount_units"; callers test
// with isGovernanceDepositMismatch, which also looks through wrapping.
inline constexpr std::string_view kErrGovernanceDepositMismatch =
    "governance deposit does not match active system settings";
bool isGovernanceDepositMismatch(const platform::Error& err);

// A loose text member: a JSON string or the text of a JSON number, trimmed;
// anything else is empty.
std::string governanceText(const Json& v);
std::string governanceText(const Json& obj, std::string_view key);
// Number of Unicode characters of a UTF-8 text.
size_t governanceCharCount(std::string_view text);

// A JSON number that is a base-10 signed 64-bit integer, or an integer value;
// else "value must be an integer".
platform::Result<int64_t> strictInteger(const Json& v);

platform::Status requireOnlyKeys(const Json& obj, const KeySet& allowed, std::string_view label);
platform::Status requireAllKeys(const Json& obj, const KeySet& allowed, std::string_view label);

platform::Result<std::string> normalizeUnits(const Json& v, std::string_view label);
platform::Result<Json> normalizeUnitStringMap(const Json& obj, const KeySet& allowed, std::string_view label);
platform::Result<Json> normalizePPMMapWithMinimum(const Json& obj, const KeySet& allowed,
                                                  std::string_view label, int64_t minimum);
platform::Result<Json> normalizeGovernanceSection(const Json& section);
platform::Result<Json> normalizeGovernanceSettingsPatch(const Json& settings);
platform::Result<Json> normalizeSettingsUpdateProposal(const Json& proposal);
platform::Result<Json> normalizeNodeRemoveProposal(const Json& proposal);

// An amount of the active settings (text or JSON number) as units, else
// "active <name> is invalid".
platform::Result<frame::BigInt> unitsFromSettingsValue(const Json& v, std::string_view name);
// Base deposit of the type plus one day price for every day below 10.
platform::Result<std::string> governanceRequiredDepositUnits(const Json& activeSettings,
                                                             std::string_view type, int64_t durationDays);

struct GovernanceVote;
// The vote's deposit_units must equal the required deposit as text.
platform::Status validateGovernanceDeposit(const Json& activeSettings, const GovernanceVote& vote);

}  // namespace meshd::governance
