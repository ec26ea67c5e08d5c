/*
 * Answers whether this node's faucet can pay, in two steps: facts are gathered from the network
 * config, the policy, the wallet tool and the database, and a record is then derived from those
 * facts and a base URL. A request enters at handleRelayFaucetStatus, which asks
 * faucetStatusSnapshot; that takes the facts from app.adminCache or gathers and stores them, and
 * derives the record in both cases. A failed wallet, balance or grant lookup does not stop the
 * answer. It leaves empty values, and a missing wallet or balance makes an enabled faucet BROKEN.
 */
#include "meshd/wallets/finance/faucet_status.h"

#include <algorithm>
#include <cctype>

#include "meshd/chain/network_config.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/answers.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/ledger/certified_entry.h"
#include "meshd/wallets/balance_caches.h"
#include "meshd/wallets/decimal9_units.h"
#include "meshd/wallets/finance/faucet_grant.h"
#include "meshd/wallets/faucet_policy.h"
#include "meshd/wallets/faucet_tool.h"
#include "meshd/wallets/wallet_id.h"

namespace meshd::wallets {

using platform::json::Json;

namespace {

// One budget for the whole gathering: the tool run, the balance, the grant counts and the engine
// check share a single context.
constexpr auto kStatusDeadline = std::chrono::seconds(2);

// Turns the "" that the lookups use for unknown into JSON null, so a client can tell an unknown
// balance from "0".
Json textOrNull(const std::string& s) {
  return s.empty() ? Json() : Json(s);
}

}  // namespace

std::string adminNormalizeStatus(const Json& value) {
  // Trimming comes first, so a text of blanks only ends as UNKNOWN and not as an empty word.
  std::string s(frame::trimSpace(frame::relayString(value)));
  for (char& c : s) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c == '-') c = '_';
  }
  return s.empty() ? std::string("UNKNOWN") : s;
}

std::string faucetStatusFromSnapshot(const Json& value) {
  std::string word = adminNormalizeStatus(frame::member(value, "status"));
  // Falls back to the value itself when it is a bare text: "ok" has no status member, so the first
  // reading gives UNKNOWN and the second gives OK. An object without a status stays UNKNOWN.
  if (word == "UNKNOWN" && value.is_string() && !frame::trimSpace(value.as_string()).empty())
    return adminNormalizeStatus(value);
  return word;
}

std::chrono::nanoseconds faucetStatusCacheTTL(std::string_view status, std::string_view reason) {
  if (status == "OK" || status == "READ_ONLY")
    return frame::envDuration("RELAY_FAUCET_STATUS_CACHE_TTL", std::chrono::seconds(30));
  // The shorter lifetimes let a repaired faucet show soon. A BROKEN record from faucetStatusRecord
  // carries a reason, so it gets the 3 s default; the 5 s one is for callers that pass none.
  return frame::envDuration("RELAY_FAUCET_STATUS_ERROR_CACHE_TTL",
                            reason.empty() ? std::chrono::seconds(5) : std::chrono::seconds(3));
}

Json faucetPolicyIssuerRows(const Json& policy, std::string_view baseURL) {
  Json rows = Json::array();
  const Json& issuers = frame::member(policy, "issuers");
  if (!issuers.is_array()) return rows;
  // Each entry gives one row, even one that is not an object: its members read as empty, so the
  // row has empty texts and the status "active".
  for (const Json& entry : issuers.as_array()) {
    const std::string url =
        frame::normalizeRelayBaseURL(frame::relayString(frame::member(entry, "relay_base_url")));
    std::string status = frame::relayString(frame::member(entry, "status"));
    if (status.empty()) status = "active";
    rows.push_back(Json::obj({{"relay_base_url", url},
                              {"wallet_id", frame::relayString(frame::member(entry, "wallet_id"))},
                              {"status", status},
                              {"local_relay", !baseURL.empty() && url == baseURL}}));
  }
  return rows;
}

faucetBalance faucetIssuerBalance(frame::App& app, const platform::Context& ctx, std::string_view walletID) {
  // Every early return gives empty texts, never "0": the record reports the first as
  // faucet_balance_unavailable and the second as faucet_balance_empty.
  if (!app.hotPool() || !isWalletID(walletID)) return {};
  if (!frame::explorerTableExists(app, ctx, "ttx") || !frame::explorerTableExists(app, ctx, "minting"))
    return {};
  auto units = calculateWalletBalanceUnits(app, ctx, walletID);
  if (!units) return {};
  // The normal form matters to faucetStatusRecord, which finds an empty wallet by comparing the
  // text with "0". The decimal text has nine places, so 10000000000 units read as 10.000000000.
  const std::string normal = frame::normalizeIntegerString(*units);
  return {normal, frame::formatUnitsToDecimal9(normal)};
}

// Counts the sign-up grants in the ledger with one query. Without a pool, a table or a result it
// returns zeros and no last time, the same as for a ledger that has no grants.
faucetGrantCounts faucetGrantStats(frame::App& app, const platform::Context& ctx) {
  auto* pool = app.hotPool();
  if (!pool || !frame::explorerTableExists(app, ctx, "wallet_ledger_transfers")) return {};
  // The window slides: it starts 86400 seconds before now, not at midnight, in Unix seconds like
  // the created_at it is compared with.
  const int64_t since =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() -
      86400;
  auto conn = pool->acquire(ctx);
  if (!conn) return {};
  // The first count takes rows of any status, so failed ones are in both: five recent rows with
  // one failed give 5 and 1. MAX is not bound to the window, so the last grant may be older than a
  // day; COALESCE turns its NULL for no rows into 0.
  auto rows = conn->query(ctx,
                          "SELECT COUNT(*) FILTER (WHERE created_at >= $1),"
                          " COUNT(*) FILTER (WHERE created_at >= $1 AND status = 'failed'),"
                          " COALESCE(MAX(created_at), 0) FROM wallet_ledger_transfers"
                          " WHERE reason = 'wallet_signup_faucet'",
                          {since});
  if (!rows || rows->empty()) return {};
  auto row = (*rows)[0];
  faucetGrantCounts out;
  out.Grants24h = frame::relayInt(Json(std::string(row.text(0))));
  out.Failed24h = frame::relayInt(Json(std::string(row.text(1))));
  const int64_t last = frame::relayInt(Json(std::string(row.text(2))));
  // 0 stands for no grant at all, so it leaves the text empty rather than giving the time of the
  // epoch.
  if (last > 0) out.LastGrantAt = frame::unixRFC3339(last);
  return out;
}

Json faucetStatusFacts(frame::App& app, const platform::Context& ctx) {
  const Json config = chain::activeNetworkConfig(app, ctx);
  const Json policy = activeFaucetPolicy(app, ctx);
  Json facts = Json::obj({{"policy", policy},
                          {"config_epoch", frame::relayInt(frame::member(config, "config_epoch"))},
                          {"config_hash", frame::relayString(frame::member(config, "config_hash"))}});
  std::string walletID;
  // A tool that fails and a tool that answers with an invalid wallet id are treated alike: the id
  // stays empty and the balance is not looked up.
  if (auto identity = appFaucetSigner(app).loadIdentity(ctx); identity && isWalletID(identity->WalletID))
    walletID = identity->WalletID;
  facts["local_wallet_id"] = textOrNull(walletID);
  faucetBalance balance;
  if (!walletID.empty()) balance = faucetIssuerBalance(app, ctx, walletID);
  facts["local_balance_units"] = textOrNull(balance.Units);
  facts["local_balance"] = textOrNull(balance.Decimal);
  const faucetGrantCounts stats = faucetGrantStats(app, ctx);
  facts["grants_24h"] = stats.Grants24h;
  facts["failed_grants_24h"] = stats.Failed24h;
  facts["last_grant_at"] = textOrNull(stats.LastGrantAt);
  // The engine is asked only when its answer can change the verdict. For a disabled faucet, or a
  // policy that does not require certified apply, certified_ready is false without a check, and
  // faucetStatusRecord does not act on it. The defaults here must match those used there.
  const bool needsEngine = faucetPolicyFlag(frame::member(policy, "enabled"), false) &&
                           faucetPolicyFlag(frame::member(policy, "require_certified_apply"), true);
  facts["certified_ready"] = needsEngine && ledger::protocolCertifiedWalletApplyReady(app, ctx);
  return facts;
}

// Works from its arguments alone, without database or tool, so a cached set of facts can be judged
// again for each base URL. The checks run in a fixed order and each failure overwrites the reason,
// so the last failing check is the one reported: a wallet that is both unauthorized and empty
// gives faucet_balance_empty.
Json faucetStatusRecord(const Json& facts, std::string_view baseURL) {
  const Json& policy = frame::member(facts, "policy");
  const bool enabled = faucetPolicyFlag(frame::member(policy, "enabled"), false);
  const bool requireCertified = faucetPolicyFlag(frame::member(policy, "require_certified_apply"), true);
  std::string status, reason;
  if (!policy.is_object() || policy.size() == 0) {
    status = "BROKEN";
    reason = "faucet_policy_missing";
  } else if (enabled) {
    status = "OK";
  } else {
    status = "READ_ONLY";
    reason = "faucet_policy_disabled";
  }
  // Does nothing while the faucet is disabled, so READ_ONLY and the faucet_policy_missing verdict
  // (a missing policy also reads as disabled) keep their first reason whatever the later checks
  // find.
  auto broken = [&](std::string_view why) {
    if (!enabled) return;
    status = "BROKEN";
    reason = std::string(why);
  };

  const std::string walletID = frame::relayString(frame::member(facts, "local_wallet_id"));
  const bool configured = !walletID.empty();
  bool authorized = false;
  if (!configured) broken("faucet_signer_unavailable");
  if (configured) {
    // Computed for a disabled faucet too, since local_issuer_authorized is reported whatever the
    // status.
    authorized = faucetPolicyAllowsIssuer(policy, baseURL, walletID);
    if (!authorized) broken("faucet_issuer_not_authorized");
    const std::string units = frame::relayString(frame::member(facts, "local_balance_units"));
    if (units.empty()) {
      broken("faucet_balance_unavailable");
    } else if (units == "0") {
      broken("faucet_balance_empty");
    }
  }
  if (requireCertified && !frame::relayBoolFromAny(frame::member(facts, "certified_ready")))
    broken("certified_transfer_apply_not_enabled");

  // The amount a sign-up is granted, read as the grant reads it: the policy's
  // units first, then its token amount, then the default.
  walletSignupInput grantDefault;
  grantDefault.FaucetAmount = std::string(kSignupFaucetAmount);
  grantDefault.FaucetUnits = kSignupFaucetUnits;
  std::string amount;
  Json amountUnits;
  // When the policy gives no usable grant, amountUnits stays null while the amount still gets a
  // text. For example, units of "0" without a token amount give the default text with null units.
  if (auto grant = faucetGrantInputFromPolicy(policy, grantDefault)) {
    amount = grant->FaucetAmount;
    amountUnits = grant->FaucetUnits.str();
  } else {
    amount = frame::trimSpace(frame::relayString(frame::member(policy, "grant_amount")));
  }
  if (amount.empty()) amount = std::string(kDefaultFaucetGrantAmount);
  return Json::obj({
      {"ok", status != "BROKEN"},
      {"status", status},
      {"enabled", enabled},
      {"policy_config_epoch", frame::relayInt(frame::member(facts, "config_epoch"))},
      {"policy_config_hash", frame::relayString(frame::member(facts, "config_hash"))},
      {"grant_amount", amount},
      {"grant_amount_units", amountUnits},
      {"require_certified_apply", requireCertified},
      {"one_grant_per_wallet", faucetPolicyFlag(frame::member(policy, "one_grant_per_wallet"), true)},
      {"issuers", faucetPolicyIssuerRows(policy, baseURL)},
      {"relay_base_url", baseURL},
      {"local_issuer_configured", configured},
      {"local_issuer_authorized", authorized},
      {"local_wallet_id", frame::member(facts, "local_wallet_id")},
      {"local_balance_units", frame::member(facts, "local_balance_units")},
      {"local_balance", frame::member(facts, "local_balance")},
      {"grants_24h", frame::relayInt(frame::member(facts, "grants_24h"))},
      {"failed_grants_24h", frame::relayInt(frame::member(facts, "failed_grants_24h"))},
      {"last_grant_at", frame::member(facts, "last_grant_at")},
      {"last_error", textOrNull(reason)},
      {"private_wallet_copied", false},
      {"money_path", "certified_ledger"},
  });
}

Json faucetStatusSnapshot(frame::App& app, const platform::Context& ctx, const platform::http::Request& req) {
  const std::string configured = frame::configuredRelayBaseURL();
  const std::string baseURL =
      frame::normalizeRelayBaseURL(configured.empty() ? frame::requestRelayBaseURL(req) : configured);
  // The key names this node only: the request's Host never makes an entry.
  const std::string key = "faucet-status:" + configured;
  const auto now = frame::AdminCacheClock::now();
  // The cache holds facts, not a record, so a hit still gets the base URL, issuer rows and
  // authorization of its own request.
  if (auto hit = app.adminCache.load(key, now)) return faucetStatusRecord(hit->Payload, baseURL);
  const Json facts = faucetStatusFacts(app, ctx);
  Json record = faucetStatusRecord(facts, baseURL);
  const auto ttl = faucetStatusCacheTTL(frame::relayString(frame::member(record, "status")),
                                        frame::relayString(frame::member(record, "last_error")));
  // The lifetime counts from before the gathering began, so a slow gathering shortens it instead
  // of making old facts look fresh.
  app.adminCache.store(key, now + std::chrono::duration_cast<frame::AdminCacheClock::duration>(ttl), 200,
                       facts, frame::AdminCacheClock::now());
  return record;
}

void handleRelayFaucetStatus(frame::App& app, platform::http::ResponseWriter& w,
                             const platform::http::Request& req, frame::Instant start) {
  // A BROKEN faucet is answered with 200 as well; clients must read ok or status from the body.
  frame::writeJSON(w, 200, faucetStatusSnapshot(app, platform::Context().with_timeout(kStatusDeadline), req),
                   start);
}

}  // namespace meshd::wallets
