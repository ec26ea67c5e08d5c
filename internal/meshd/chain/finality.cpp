/*
 * Decides from a configuration record whether production finality applies and which commit level
 * an amount needs. The functions that take an App fetch the active network config and pass it to
 * the ones that work on a plain record, so the rules can be run on any record without an App. The
 * policy document reports a level computed from the same policy whose limit and threshold it
 * shows.
 */
#include "meshd/chain/finality.h"

#include "meshd/chain/network_config.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"

namespace meshd::chain {

namespace {

using frame::member;

// The match is exact apart from surrounding space: " production " counts, "Production" does not,
// and a mode that is not text counts as no.
bool productionMode(const Json& finality) {
  if (!finality.is_object()) return false;
  const Json& mode = member(finality, "mode");
  return mode.is_string() && frame::trimSpace(mode.as_string()) == "production";
}

}  // namespace

bool productionFinalityInRecord(const Json& record) {
  return productionMode(member(record, "financial_finality")) ||
         productionMode(member(member(record, "policy"), "financial_finality"));
}

bool productionFinancialFinalityRequired(frame::App& app, const platform::Context& ctx) {
  // A record in production mode returns before the switch is read, so the environment can turn the
  // requirement on but not off.
  if (productionFinalityInRecord(activeNetworkConfig(app, ctx))) return true;
  return frame::envBool("RELAY_LEDGER_PRODUCTION_FINALITY", false);
}

std::string_view finalityCommitLevel(const Json& policy, std::string_view amount) {
  frame::BigInt units = frame::financeBig(frame::financeUnitsFromQOR(amount));
  if (units <= 0) return "instant";
  frame::BigInt limit = frame::financeBig(
      frame::financeUnitsFromQOR(frame::relayString(member(policy, "max_instant_budget_qor"))));
  // A limit that is not positive sets no cap, so each positive amount is then "budgeted". With a
  // limit of "1", the amount "1" is still "budgeted" and "1.000000001" is "majority".
  if (limit > 0 && units > limit) return "majority";
  return "budgeted";
}

Json finalityPolicyDocument(const Json& record, std::string_view walletID, std::string_view amount) {
  const Json& p = member(record, "policy");
  // A policy that is missing or no object becomes an empty one, so the lookups below find nothing
  // and their fields turn null.
  Json policy = p.is_object() ? p : Json::object();
  std::string_view wallet = frame::trimSpace(walletID);
  const Json* threshold = policy.find("committee_threshold");
  const Json* maxInstant = policy.find("max_instant_budget_qor");
  return Json::obj({
      {"schema", "orvek.relay.finality_policy.v1"},
      {"config_epoch", frame::intFromAny(member(record, "config_epoch"), 0)},
      {"commit_level", finalityCommitLevel(policy, amount)},
      {"wallet_id", wallet.empty() ? Json() : Json(wallet)},
      {"amount_units", frame::normalizeIntegerString(frame::financeUnitsFromQOR(amount))},
      {"committee_threshold", threshold ? *threshold : Json()},
      {"risk_inputs",
       Json::obj({{"amount", amount}, {"max_instant_budget_qor", maxInstant ? *maxInstant : Json()}})},
      {"states", Json::arr({"received", "locally_validated", "accepted_pending", "budgeted", "proposed",
                            "certified", "applied", "synced", "rejected", "conflict"})},
  });
}

Json adaptiveFinalityPolicy(frame::App& app, const platform::Context& ctx, std::string_view walletID,
                            std::string_view amount) {
  return finalityPolicyDocument(activeNetworkConfig(app, ctx), walletID, amount);
}

}  // namespace meshd::chain
