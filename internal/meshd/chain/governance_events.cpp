/*
 * Turns governance entries of the system chain into rows of the relay event log, inside the
 * transaction that the caller holds. An entry is first filtered by type, by the presence of the
 * log tables and, for a settings update, by its effective time and vote id. A builder then
 * reshapes its payload into the event's fixed set of fields, and one shared writer hashes that
 * payload, derives the event's identity from the hash, inserts the row and moves this node's head
 * for the domain. The finalized-vote builder is strict and fails on wrong JSON types, while the
 * config builder reads leniently and cannot fail. Errors go back to the caller, which owns the
 * commit.
 */
#include "meshd/chain/governance_events.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/replication/replication.h"

namespace meshd::chain {

namespace db = platform::db;
using platform::ErrorCode;
using platform::Result;
using platform::Status;

namespace {

using frame::unixNow;

// A text as it is, a number as its text; anything else "".
std::string textOrNumber(const Json* v) {
  // Accepts null so that the result of a find can be passed straight in. Number text keeps its
  // digits as they were written.
  if (!v) return "";
  if (v->is_string()) return v->as_string();
  if (v->is_number_text()) return v->as_number_text();
  if (v->is_int()) return std::to_string(v->as_int());
  if (v->is_uint()) return std::to_string(v->as_uint());
  return "";
}

// Zero and negative times count as unset and give null.
Json timeTextOrNull(const std::optional<int64_t>& t) {
  if (!t || *t <= 0) return Json();
  return Json(frame::unixRFC3339(*t));
}

platform::Error resultError(std::string_view key, std::string_view wanted) {
  return platform::Error(ErrorCode::Parse,
                         fmt::format("decode governance tally result: \"{}\" must be {}", key, wanted));
}

// Typed reads of the tally result's members; null or a missing key is the zero value.
struct resultReader {
  // Held by reference, so the reader must not outlive the object it reads.
  const Json& obj;

  Result<std::string> text(std::string_view key) const {
    const Json* v = obj.find(key);
    if (!v || v->is_null()) return std::string();
    if (!v->is_string()) return platform::fail(resultError(key, "a string"));
    return v->as_string();
  }
  Result<std::optional<int64_t>> integer(std::string_view key) const { return integerIn(obj, key); }
  static Result<std::optional<int64_t>> integerIn(const Json& o, std::string_view key) {
    const Json* v = o.find(key);
    if (!v || v->is_null()) return std::optional<int64_t>();
    if (v->is_number_text()) {
      // Number text that does not parse as a 64-bit integer falls through to the error at the end
      // instead of being rounded or cut.
      if (auto n = frame::parseDecimalInt64(v->as_number_text())) return std::optional<int64_t>(*n);
    } else if (v->is_int()) {
      return std::optional<int64_t>(v->as_int());
    }
    return platform::fail(resultError(key, "a 64-bit integer"));
  }
  Result<bool> boolean(std::string_view key) const {
    const Json* v = obj.find(key);
    if (!v || v->is_null()) return false;
    if (!v->is_bool()) return platform::fail(resultError(key, "a boolean"));
    return v->as_bool();
  }
  // An object of texts; nothing when absent.
  Result<std::optional<Json>> textMap(std::string_view key) const {
    const Json* v = obj.find(key);
    if (!v || v->is_null()) return std::optional<Json>();
    if (!v->is_object()) return platform::fail(resultError(key, "an object of strings"));
    for (const auto& [k, item] : v->as_object()) {
      // A null option is let through here; optionOf later reads it as empty text.
      if (!item.is_string() && !item.is_null())
        return platform::fail(resultError(key, "an object of strings"));
    }
    return std::optional<Json>(*v);
  }
};

// Gives "" both for a missing map and for a missing option, so a reader of the event can tell "no
// figure" from a counted "0".
std::string optionOf(const std::optional<Json>& powers, std::string_view option) {
  if (!powers) return "";
  const Json* v = powers->find(option);
  return v && v->is_string() ? v->as_string() : "";
}

// Copies a fixed set of members and drops the others. Missing texts become "" and missing numbers
// 0, but a member of the wrong type fails the whole payload.
Result<Json> earlyFinalityPayload(const Json& proof) {
  if (!proof.is_object()) return platform::fail(resultError("early_finality", "an object"));
  resultReader r{proof};
  Json out = Json::object();
  auto mode = r.text("mode");
  if (!mode) return platform::fail(std::move(mode.error()));
  out["mode"] = *mode;
  Json groups = Json::array();
  // A list stays a list even when it is empty, while an absent or null member is written as null,
  // so the two remain distinct in the event.
  if (const Json* g = proof.find("locked_yes_groups"); g && !g->is_null()) {
    if (!g->is_array()) return platform::fail(resultError("locked_yes_groups", "a list of strings"));
    for (const auto& item : g->as_array()) {
      if (!item.is_string()) return platform::fail(resultError("locked_yes_groups", "a list of strings"));
      groups.push_back(item);
    }
  } else {
    groups = Json();
  }
  out["locked_yes_groups"] = std::move(groups);
  for (auto key : {"guaranteed_yes_weight_ppm", "active_weight_ppm", "guaranteed_yes_ppm", "threshold_ppm"}) {
    auto n = r.integer(key);
    if (!n) return platform::fail(std::move(n.error()));
    out[key] = n->value_or(0);
  }
  auto proofHash = r.text("proof_hash");
  if (!proofHash) return platform::fail(std::move(proofHash.error()));
  out["proof_hash"] = *proofHash;
  return out;
}

}  // namespace

std::vector<std::string> governanceChangedSettingKeys(const Json& settings) {
  std::vector<std::string> keys;
  if (!settings.is_object()) return keys;
  // The lambda gets itself as an argument because it cannot name itself. For
  // {"a":1,"b":{"d":true,"c":{}}} it adds "a", descends into "b" and adds "b.d"; "c" has no
  // members and so leaves no path. An array is one value and is not descended into.
  auto walk = [&](auto&& self, const Json& obj, const std::string& prefix) -> void {
    for (const auto& [k, v] : obj.as_object()) {
      std::string path = prefix.empty() ? k : prefix + "." + k;
      if (v.is_object()) {
        self(self, v, path);
      } else {
        keys.push_back(std::move(path));
      }
    }
  };
  walk(walk, settings, "");
  // Sorting needs the finished paths: even if members are walked in key order, "b" comes before
  // "b-x", yet "b-x" sorts before "b.d".
  std::sort(keys.begin(), keys.end());
  return keys;
}

Result<Json> governanceProposalFinalizedEventPayload(const Json& result, std::string_view certificateID) {
  // As a static constant it makes both arms of the conditional below lvalues, so the reader refers
  // to an object that outlives it and not to a temporary.
  static const Json kEmpty = Json::object();
  // A null result is accepted and read as an empty object; text, lists and numbers are refused.
  if (!result.is_null() && !result.is_object()) {
    return platform::fail(ErrorCode::Parse,
                          "decode governance tally result: the result must be a JSON object");
  }
  resultReader r{result.is_null() ? kEmpty : result};
  Json out = Json::object();
  out["schema"] = "orvek.governance.proposal-finalized.v1";
  out["protocol"] = "v3";
  struct textKey {
    const char* from;
    const char* to;
  };
  // Mind the shifted names: the result's "status" becomes "outcome" and its "outcome" becomes
  // "outcome_code", so a vote can read outcome "passed" with outcome_code "YES_PASSED". Missing
  // members are written as "", so these keys are present in each payload that is built.
  for (auto [from, to] :
       {textKey{"network_id", "network_id"}, textKey{"vote_id", "proposal_id"}, textKey{"status", "outcome"},
        textKey{"outcome", "outcome_code"}, textKey{"eligible_power_units", "eligible_power"},
        textKey{"participating_power_units", "participating_power"},
        textKey{"snapshot_hash", "snapshot_hash"}, textKey{"policy_hash", "policy_hash"},
        textKey{"action_hash", "action_hash"}, textKey{"result_hash", "result_hash"},
        textKey{"activation_mode", "activation_mode"}}) {
    auto v = r.text(from);
    if (!v) return platform::fail(std::move(v.error()));
    out[to] = *v;
  }
  // These two times are written as text even when the result lacks them, in which case 0 is
  // formatted; only effective_at turns null.
  for (auto [from, to] : {textKey{"ends_at_unix", "ends_at"}, textKey{"finalized_at_unix", "finalized_at"}}) {
    auto v = r.integer(from);
    if (!v) return platform::fail(std::move(v.error()));
    out[to] = frame::unixRFC3339(v->value_or(0));
  }
  auto effective = r.integer("effective_at_unix");
  if (!effective) return platform::fail(std::move(effective.error()));
  out["effective_at"] = timeTextOrNull(*effective);
  auto quorum = r.boolean("quorum_met");
  if (!quorum) return platform::fail(std::move(quorum.error()));
  out["quorum_met"] = *quorum;
  auto powers = r.textMap("power_by_option_units");
  if (!powers) return platform::fail(std::move(powers.error()));
  // The variable is a Result around an optional, hence the two dereferences. Without a map this
  // field is null and the four figures below are empty text.
  out["power_by_option_units"] = *powers ? **powers : Json();
  out["yes_power"] = optionOf(*powers, "YES");
  out["no_power"] = optionOf(*powers, "NO");
  out["abstain_power"] = optionOf(*powers, "ABSTAIN");
  out["complaint_power"] = optionOf(*powers, "COMPLAINT");
  // Taken from the argument; a certificate_id inside the result is not read.
  out["certificate_id"] = std::string(certificateID);
  out["required_user_action"] = false;
  // The key is left out altogether when there is no proof, unlike the fields above, which keep a
  // null or an empty text.
  if (const Json* proof = r.obj.find("early_finality"); proof && !proof->is_null()) {
    auto ef = earlyFinalityPayload(*proof);
    if (!ef) return platform::fail(std::move(ef.error()));
    out["early_finality"] = std::move(*ef);
  }
  return out;
}

Json governanceConfigActivatedEventPayload(const SystemChainEntry& entry) {
  const Json& p = entry.Payload;
  // Trimmed here so that a blank hash counts as missing and the entry's own hash takes its place
  // below.
  std::string configHash(frame::trimSpace(textOrNumber(p.find("config_hash"))));
  Json changed = Json::array();
  const Json* settings = p.find("settings");
  for (auto& k : governanceChangedSettingKeys(settings ? *settings : Json())) changed.push_back(std::move(k));
  return Json::obj({
      {"schema", "orvek.network.config-activated.v1"},
      {"protocol", "v3"},
      {"network_id", frame::envString("NETWORK_ID", "orvek-mainnet")},
      {"config_epoch", entry.Revision},
      {"previous_config_hash", textOrNumber(p.find("previous_config_hash"))},
      {"config_hash", configHash.empty() ? entry.EntryHash : configHash},
      {"source_proposal_id", std::string(frame::trimSpace(textOrNumber(p.find("vote_id"))))},
      {"source_result_hash", textOrNumber(p.find("source_result_hash"))},
      {"effective_at", timeTextOrNull(entry.EffectiveFrom)},
      {"changed_keys", std::move(changed)},
      {"certificate_id", entry.EntryHash},
  });
}

// The payload hash comes first because the event hash is made from it together with the domain,
// the logical hash and the operation id. Repeating an event therefore gives the same event hash,
// while a change in one payload field gives another. Neither the lifecycle state nor the relay's
// own URL enters into it.
Status appendGovernanceEventLogTx(const platform::Context& ctx, db::Tx& tx, std::string_view domain,
                                  std::string_view operationID, const Json& payload,
                                  std::string_view lifecycleState, std::string_view logicalHash) {
  auto payloadHash = frame::canonicalHash(payload);
  if (!payloadHash) return platform::fail(std::move(payloadHash.error()));
  auto eventHash = frame::canonicalHash(Json::obj({{"domain", std::string(domain)},
                                                   {"logical_hash", std::string(logicalHash)},
                                                   {"operation_id", std::string(operationID)},
                                                   {"payload_hash", *payloadHash}}));
  if (!eventHash) return platform::fail(std::move(eventHash.error()));
  // The stored text is the canonical form, the same form the payload hash stands for.
  auto text = frame::canonicalJSON(payload);
  if (!text) return platform::fail(std::move(text.error()));
  std::string baseURL = frame::configuredRelayBaseURL();
  std::string peer = frame::stableRelayPeerID(baseURL);
  // Turns an empty base URL or operation id into SQL NULL instead of an empty text.
  auto nullIfEmpty = [](std::string_view s) -> db::Param {
    if (s.empty()) return db::Param(std::nullopt);
    return db::Param(s);
  };

  // An event hash that is already in the log is passed over without an error, so writing an event
  // twice does not break the caller's transaction.
  auto ins =
      tx.exec(ctx,
              "INSERT INTO relay_event_log (event_hash, event_domain, source_peer_id, source_relay_url,"
              " operation_id, lifecycle_state, payload, payload_hash)"
              " VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb, $8) ON CONFLICT (event_hash) DO NOTHING",
              {*eventHash, domain, peer, nullIfEmpty(baseURL), nullIfEmpty(operationID), lifecycleState,
               *text, *payloadHash});
  if (!ins) return platform::fail(std::move(ins.error()));
  // Must follow the insert: the maximum is read in the same transaction and so takes in the new
  // row. The aggregate yields one row even when nothing matches, and COALESCE then makes the id 0.
  // The conflict clause keeps one head for each peer and domain.
  auto head = tx.exec(
      ctx,
      "INSERT INTO relay_event_heads (peer_id, event_domain, last_event_id, last_event_hash, updated_at)"
      " SELECT $1::text, $2::text, COALESCE(MAX(event_id), 0), $3::text, now() FROM relay_event_log"
      " WHERE source_peer_id = $1::text AND event_domain = $2::text"
      " ON CONFLICT (peer_id, event_domain) DO UPDATE SET last_event_id = EXCLUDED.last_event_id,"
      " last_event_hash = EXCLUDED.last_event_hash, updated_at = now()",
      {peer, domain, *eventHash});
  if (!head) return platform::fail(std::move(head.error()));
  return {};
}

Status appendGovernanceProtocolEventTx(const platform::Context& ctx, db::Tx& tx,
                                       const SystemChainEntry& entry) {
  // Other entry types leave here, before a query is spent on looking for the tables.
  if (entry.EntryType != "VOTE_FINALIZED" && entry.EntryType != "SETTINGS_UPDATE") return {};
  // Checked before a payload is built, so on a node without these tables even a malformed tally
  // result does not fail the append.
  if (!replication::relaySyncTableExistsTx(ctx, tx, "relay_event_log") ||
      !replication::relaySyncTableExistsTx(ctx, tx, "relay_event_heads")) {
    return {};
  }
  if (entry.EntryType == "VOTE_FINALIZED") {
    const Json* result = entry.Payload.find("result");
    auto payload = governanceProposalFinalizedEventPayload(result ? *result : Json(), entry.EntryHash);
    // A malformed result is reported and not skipped, which lets the caller give up the
    // transaction that holds the entry.
    if (!payload) return platform::fail(std::move(payload.error()));
    // Read from the built payload, where both keys are text even if the result lacked them.
    std::string voteID = (*payload)["proposal_id"].as_string();
    std::string resultHash = (*payload)["result_hash"].as_string();
    return appendGovernanceEventLogTx(ctx, tx, "governance", voteID, *payload, "certified", resultHash);
  }
  // An entry without an effective time, or with one equal to the current second, counts as in
  // effect; a later one writes nothing at this point.
  if (entry.EffectiveFrom && *entry.EffectiveFrom > unixNow()) return {};
  return appendGovernanceConfigActivatedEventTx(ctx, tx, entry);
}

Status appendGovernanceConfigActivatedEventTx(const platform::Context& ctx, db::Tx& tx,
                                              const SystemChainEntry& entry) {
  std::string voteID(frame::trimSpace(textOrNumber(entry.Payload.find("vote_id"))));
  if (voteID.empty()) return {};
  // The entry hash is the logical hash here, so two entries with the same vote id and settings
  // still make two events.
  return appendGovernanceEventLogTx(ctx, tx, "config", voteID, governanceConfigActivatedEventPayload(entry),
                                    "activated", entry.EntryHash);
}

}  // namespace meshd::chain
