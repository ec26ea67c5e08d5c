/*
 * Validates governance proposals, rebuilds them in a normalized form, and works out the deposit a
 * vote has to lock. A settings update passes from normalizeSettingsUpdateProposal through the
 * patch and its governance section down to the map and value helpers; each level refuses unknown
 * keys and copies accepted values into a new object, leaving the input as it was. The first
 * failure ends the whole check, so no partly normalized proposal is returned. The deposit
 * functions read the active settings instead, and compare the computed amount with the one on the
 * vote.
 */
#include "meshd/governance/proposals.h"

#include <fmt/format.h>

#include <vector>

#include "meshd/chain/entry.h"
#include "meshd/frame/text.h"
#include "meshd/governance/votes.h"

namespace meshd::governance {

using platform::ErrorCode;
using platform::Result;
using platform::Status;

namespace {

// 365 days of 86400 seconds, 365 * 86400 = 31536000; the limit itself is still accepted.
constexpr int64_t kMaxEffectiveDelaySeconds = 31536000;
// Limits the length of the text, so leading zeros count towards it.
constexpr size_t kMaxPatchAmountDigits = 78;

std::unexpected<platform::Error> invalid(std::string message) {
  return platform::fail(ErrorCode::InvalidArgument, std::move(message));
}

const KeySet& feeKeys() {
  static const KeySet k = {
      "storage_read_per_block",  "storage_write_per_block", "storage_append_per_entry",
      "storage_lease_block_day", "wallet_transfer_fee",     "relay_join_fee",
      "storage_join_fee",        "service_join_fee",        "vote_acceleration_day_price"};
  return k;
}

// Built from a copy, so the shared set of proposal types stays unchanged. A type added to
// governanceProposalTypes becomes a valid threshold key here as well as a valid vote_deposits key.
const KeySet& thresholdKeys() {
  static const KeySet k = [] {
    KeySet s = governanceProposalTypes();
    s.insert("default_simple_majority");
    return s;
  }();
  return k;
}

// quorum_ppm may name some of these groups, while group_weights_ppm has to name them all.
const KeySet& groupKeys() {
  static const KeySet k = {"relay", "storage", "wallet", "service"};
  return k;
}

// Signs, decimal points, exponents and inner spaces fail, and so does empty text, which is how
// normalizeUnits turns down values that have no text form.
bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

const KeySet& governanceProposalTypes() {
  static const KeySet k = {"settings_update",
                           "token_mint",
                           "block_delete_or_blocklist",
                           "wallet_action_block",
                           "dev_fund_wallet_change",
                           "node_approve",
                           "node_remove",
                           "service_approve",
                           "emergency_ratification"};
  return k;
}

bool isGovernanceProposalType(std::string_view type) {
  return governanceProposalTypes().contains(type);
}

// Walks down the causes because the error may have been wrapped on its way up. The match needs the
// marker at the very start of one message, so validateGovernanceDeposit must keep it first in its
// format.
bool isGovernanceDepositMismatch(const platform::Error& err) {
  for (const platform::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->own_message().starts_with(kErrGovernanceDepositMismatch)) return true;
  }
  return false;
}

// Gives strings and integers one text form: " 7 " and 7 both become "7". Values such as objects,
// booleans and null give empty text, which the callers' length and digit checks then refuse.
std::string governanceText(const Json& v) {
  if (v.is_string()) return std::string(frame::trimSpace(v.as_string()));
  if (v.is_number_text()) return std::string(frame::trimSpace(v.as_number_text()));
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_uint()) return std::to_string(v.as_uint());
  return "";
}

// A missing key and a value without a text form both give empty text, so the caller cannot tell
// them apart.
std::string governanceText(const Json& obj, std::string_view key) {
  const Json* v = obj.find(key);
  return v ? governanceText(*v) : std::string();
}

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. For the
// two-byte letter C3 A9, C3 is counted and A9 is not, since A9 & C0 is 80, so the result is 1. The
// bytes are not checked for being valid UTF-8.
size_t governanceCharCount(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Stricter than governanceText: the string "5" is refused, only a JSON number will do. The range
// test on unsigned values comes before the cast, so a value above INT64_MAX is an error and does
// not turn negative.
Result<int64_t> strictInteger(const Json& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_uint() && v.as_uint() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v.as_uint());
  if (v.is_number_text()) {
    if (auto n = frame::parseDecimalInt64(v.as_number_text())) return *n;
  }
  return invalid("value must be an integer");
}

// A value that is not an object passes without error, so a caller that needs an object has to test
// for it separately.
Status requireOnlyKeys(const Json& obj, const KeySet& allowed, std::string_view label) {
  if (!obj.is_object()) return {};
  for (const auto& [k, _] : obj.as_object()) {
    if (!allowed.contains(k))
      return invalid(fmt::format("unsupported {} key {}", label, chain::quoteText(k)));
  }
  return {};
}

// Unknown keys are reported before missing ones, and the missing ones are gathered so that a
// single error names them all.
Status requireAllKeys(const Json& obj, const KeySet& allowed, std::string_view label) {
  if (auto st = requireOnlyKeys(obj, allowed, label); !st) return st;
  std::vector<std::string> missing;
  for (const auto& k : allowed) {
    if (!obj.contains(k)) missing.push_back(k);
  }
  if (missing.empty()) return {};
  return invalid(fmt::format("{} requires keys: {}", label, fmt::join(missing, ", ")));
}

// The result is the trimmed text, not a re-printed number: " 007 " comes back as "007". "-1" and
// "1.5" fail the digit test.
Result<std::string> normalizeUnits(const Json& v, std::string_view label) {
  std::string text = (v.is_string() || v.is_number()) ? governanceText(v) : std::string();
  if (!isDigits(text) || text.size() > kMaxPatchAmountDigits) {
    return invalid(fmt::format("{} must be a non-negative integer amount_units string", label));
  }
  return text;
}

// Expects an object. The key is added to the label, so an error names the exact setting, such as
// settings.fees.relay_join_fee.
Result<Json> normalizeUnitStringMap(const Json& obj, const KeySet& allowed, std::string_view label) {
  if (auto st = requireOnlyKeys(obj, allowed, label); !st) return platform::fail(st.error());
  Json out = Json::object();
  for (const auto& [k, v] : obj.as_object()) {
    auto units = normalizeUnits(v, fmt::format("{}.{}", label, k));
    if (!units) return platform::fail(units.error());
    out[k] = *units;
  }
  return out;
}

// 1000000 is the whole, so 250000 means a quarter. The minimum is the caller's choice: thresholds
// and quorums pass 1 and so refuse zero, while group weights pass 0 and let a group have no
// weight.
Result<Json> normalizePPMMapWithMinimum(const Json& obj, const KeySet& allowed, std::string_view label,
                                        int64_t minimum) {
  if (auto st = requireOnlyKeys(obj, allowed, label); !st) return platform::fail(st.error());
  Json out = Json::object();
  for (const auto& [k, v] : obj.as_object()) {
    auto n = strictInteger(v);
    if (!n || *n < minimum || *n > 1000000) {
      return invalid(fmt::format("{}.{} must be an integer PPM between {} and 1000000", label, k, minimum));
    }
    out[k] = *n;
  }
  return out;
}

Result<Json> normalizeGovernanceSection(const Json& section) {
  static const KeySet keys = {
      "thresholds_ppm", "quorum_ppm", "group_weights_ppm", "vote_deposits", "min_wallet_cast_power_units",
      "uptime_decay"};
  if (auto st = requireOnlyKeys(section, keys, "settings.governance"); !st) return platform::fail(st.error());
  Json out = Json::object();
  for (std::string_view key : {"thresholds_ppm", "quorum_ppm"}) {
    const Json* v = section.find(key);
    if (!v) continue;
    if (!v->is_object() || v->size() == 0) {
      return invalid(fmt::format("settings.governance.{} must be a non-empty object", key));
    }
    auto m = normalizePPMMapWithMinimum(*v, key == "thresholds_ppm" ? thresholdKeys() : groupKeys(),
                                        fmt::format("settings.governance.{}", key), 1);
    if (!m) return platform::fail(m.error());
    out[key] = std::move(*m);
  }
  if (const Json* v = section.find("group_weights_ppm")) {
    if (!v->is_object()) return invalid("settings.governance.group_weights_ppm must be an object");
    // Weights are replaced as a full set, since the total below could not be judged with a group
    // left out.
    if (auto st = requireAllKeys(*v, groupKeys(), "settings.governance.group_weights_ppm"); !st) {
      return platform::fail(st.error());
    }
    auto m = normalizePPMMapWithMinimum(*v, groupKeys(), "settings.governance.group_weights_ppm", 0);
    if (!m) return platform::fail(m.error());
    // For example 400000 + 300000 + 200000 + 100000 = 1000000 passes. Each value is already
    // limited to 1000000, so the sum cannot overflow.
    int64_t total = 0;
    for (const auto& [_, n] : m->as_object()) total += n.as_int();
    if (total != 1000000) return invalid("settings.governance.group_weights_ppm values must total 1000000");
    out["group_weights_ppm"] = std::move(*m);
  }
  if (const Json* v = section.find("vote_deposits")) {
    if (!v->is_object() || v->size() == 0) {
      return invalid("settings.governance.vote_deposits must be a non-empty object");
    }
    auto m = normalizeUnitStringMap(*v, governanceProposalTypes(), "settings.governance.vote_deposits");
    if (!m) return platform::fail(m.error());
    out["vote_deposits"] = std::move(*m);
  }
  if (const Json* v = section.find("min_wallet_cast_power_units")) {
    auto units = normalizeUnits(*v, "settings.governance.min_wallet_cast_power_units");
    if (!units) return platform::fail(units.error());
    out["min_wallet_cast_power_units"] = *units;
  }
  if (const Json* v = section.find("uptime_decay")) {
    if (!v->is_object()) return invalid("settings.governance.uptime_decay must be an object");
    if (auto st = requireOnlyKeys(*v, KeySet{"half_life_days"}, "settings.governance.uptime_decay"); !st) {
      return platform::fail(st.error());
    }
    const Json* days = v->find("half_life_days");
    // An absent value becomes a failed result, so that it shares the range message below; the
    // empty message itself is not returned.
    auto n = days ? strictInteger(*days) : Result<int64_t>(invalid(""));
    if (!n || *n < 1 || *n > 3650) {
      return invalid("settings.governance.uptime_decay.half_life_days must be an integer between 1 and 3650");
    }
    out["uptime_decay"] = Json::obj({{"half_life_days", *n}});
  }
  // Catches an empty section passed in directly; normalizeGovernanceSettingsPatch refuses one
  // earlier with its own message.
  if (out.size() == 0) return invalid("settings.governance must change at least one supported setting");
  return out;
}

// Either section may be left out, but one that is present and empty is an error and not a change
// of nothing.
Result<Json> normalizeGovernanceSettingsPatch(const Json& settings) {
  if (auto st = requireOnlyKeys(settings, KeySet{"fees", "governance"}, "settings"); !st) {
    return platform::fail(st.error());
  }
  Json out = Json::object();
  if (const Json* fees = settings.find("fees")) {
    if (!fees->is_object() || fees->size() == 0) return invalid("settings.fees must be a non-empty object");
    auto m = normalizeUnitStringMap(*fees, feeKeys(), "settings.fees");
    if (!m) return platform::fail(m.error());
    out["fees"] = std::move(*m);
  }
  if (const Json* gov = settings.find("governance")) {
    if (!gov->is_object() || gov->size() == 0)
      return invalid("settings.governance must be a non-empty object");
    auto m = normalizeGovernanceSection(*gov);
    if (!m) return platform::fail(m.error());
    out["governance"] = std::move(*m);
  }
  if (out.size() == 0) return invalid("settings_update must change at least one supported setting");
  return out;
}

// The delay has no default: 0 is accepted but must be given. The reason is measured and returned
// after trimming, so one made of spaces counts as 0 characters and fails.
Result<Json> normalizeSettingsUpdateProposal(const Json& proposal) {
  static const KeySet keys = {"settings", "reason", "effective_delay_seconds"};
  if (auto st = requireOnlyKeys(proposal, keys, "proposal"); !st) return platform::fail(st.error());
  std::string reason = governanceText(proposal, "reason");
  size_t chars = governanceCharCount(reason);
  if (chars < 1 || chars > 10000) {
    return invalid("settings_update reason must contain between 1 and 10000 characters");
  }
  const Json* delay = proposal.find("effective_delay_seconds");
  auto n = delay ? strictInteger(*delay) : Result<int64_t>(invalid(""));
  if (!n || *n < 0 || *n > kMaxEffectiveDelaySeconds) {
    return invalid(fmt::format("effective_delay_seconds must be an integer between 0 and {}",
                               kMaxEffectiveDelaySeconds));
  }
  const Json* settings = proposal.find("settings");
  if (!settings || !settings->is_object() || settings->size() == 0) {
    return invalid("settings_update settings must be a non-empty object");
  }
  auto patch = normalizeGovernanceSettingsPatch(*settings);
  if (!patch) return platform::fail(patch.error());
  return Json::obj({{"settings", std::move(*patch)}, {"reason", reason}, {"effective_delay_seconds", *n}});
}

// Both limits apply to the trimmed text and count characters, not bytes; the trimmed text is also
// what the result holds.
Result<Json> normalizeNodeRemoveProposal(const Json& proposal) {
  if (auto st = requireOnlyKeys(proposal, KeySet{"node_id", "reason"}, "proposal"); !st) {
    return platform::fail(st.error());
  }
  std::string nodeID = governanceText(proposal, "node_id");
  size_t idChars = governanceCharCount(nodeID);
  if (idChars < 1 || idChars > 128)
    return invalid("node_remove node_id must contain between 1 and 128 characters");
  std::string reason = governanceText(proposal, "reason");
  size_t reasonChars = governanceCharCount(reason);
  if (reasonChars < 1 || reasonChars > 1000) {
    return invalid("node_remove reason must contain between 1 and 1000 characters");
  }
  return Json::obj({{"node_id", nodeID}, {"reason", reason}});
}

// A missing setting arrives as a default Json and is read as empty text, so it takes the same path
// through the parser as a malformed one.
Result<frame::BigInt> unitsFromSettingsValue(const Json& v, std::string_view name) {
  std::string text = (v.is_string() || v.is_number()) ? governanceText(v) : std::string();
  auto units = frame::parseNonNegativeUnits(text);
  if (!units) return invalid(fmt::format("active {} is invalid", name));
  return *units;
}

// Adds the price of one day for each day the vote is shorter than 10. With a base of 100, a day
// price of 5 and 7 days, 3 days are missing and the result is 100 + 5 * 3 = 115. The price must be
// readable even when no day is missing.
Result<std::string> governanceRequiredDepositUnits(const Json& activeSettings, std::string_view type,
                                                   int64_t durationDays) {
  const Json* gov = activeSettings.find("governance");
  if (!gov || !gov->is_object()) return invalid("active governance settings are unavailable");
  const Json* deposits = gov->find("vote_deposits");
  if (!deposits || !deposits->is_object()) return invalid("active vote deposit settings are unavailable");
  std::string name = fmt::format("governance.vote_deposits.{}", type);
  const Json* base = deposits->find(type);
  // Settings without a node_remove deposit use the one for node_approve; the name changes too, so
  // an error points at the entry that was read.
  if (!base && type == "node_remove") {
    base = deposits->find("node_approve");
    name = "governance.vote_deposits.node_approve";
  }
  auto baseUnits = unitsFromSettingsValue(base ? *base : Json(), name);
  if (!baseUnits) return platform::fail(baseUnits.error());
  const Json* fees = activeSettings.find("fees");
  if (!fees || !fees->is_object()) return invalid("active fee settings are unavailable");
  const Json* price = fees->find("vote_acceleration_day_price");
  auto dayPrice = unitsFromSettingsValue(price ? *price : Json(), "fees.vote_acceleration_day_price");
  if (!dayPrice) return platform::fail(dayPrice.error());
  // Without the lower bound of 0, a vote of 12 days would count -2 days and reduce the deposit.
  int64_t shortDays = std::max<int64_t>(0, 10 - durationDays);
  frame::BigInt required = *baseUnits + *dayPrice * shortDays;
  return required.str();
}

// Needs exact equality of text, so a larger deposit is refused as well, and "0115" does not match
// a required "115".
Status validateGovernanceDeposit(const Json& activeSettings, const GovernanceVote& vote) {
  auto required = governanceRequiredDepositUnits(activeSettings, vote.ProposalType, vote.DurationDays);
  if (!required) return platform::fail(required.error());
  if (vote.DepositUnits == *required) return {};
  return invalid(fmt::format("{}: required {} amount_units", kErrGovernanceDepositMismatch, *required));
}

}  // namespace meshd::governance
