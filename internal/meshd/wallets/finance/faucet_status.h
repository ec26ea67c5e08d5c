// GET /network/relay/faucet/status: whether this node's faucet can pay (OK,
// READ_ONLY or BROKEN) with the reason, the policy figures and issuers, the
// local faucet wallet and its balance, and the grants of the last 24 hours.
//
// What costs (the wallet tool's run, the balance and the grant queries, the
// engine check) is cached in the console's response cache under one key per
// node; the parts that depend on the base URL a request was addressed to are
// derived from it per request, so client-chosen Host values never add entries.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::wallets {

inline constexpr std::string_view kDefaultFaucetGrantAmount = "0.128256510";

void handleRelayFaucetStatus(frame::App& app, platform::http::ResponseWriter& w,
                             const platform::http::Request& req, frame::Instant start);

// The status record for the base URL the request names (this node's configured
// one when set).
platform::json::Json faucetStatusSnapshot(frame::App& app, const platform::Context& ctx,
                                          const platform::http::Request& req);

// The facts of the record that do not depend on the base URL, gathered afresh:
// {"policy", "config_epoch", "config_hash", "local_wallet_id" (null when the
// tool gave no valid one), "local_balance_units", "local_balance",
// "grants_24h", "failed_grants_24h", "last_grant_at", "certified_ready"}.
platform::json::Json faucetStatusFacts(frame::App& app, const platform::Context& ctx);
// The record of the facts for a base URL (already normal, may be empty).
platform::json::Json faucetStatusRecord(const platform::json::Json& facts, std::string_view baseURL);

// The console's status word of a record (or of a text).
std::string faucetStatusFromSnapshot(const platform::json::Json& value);
// OK and READ_ONLY: RELAY_FAUCET_STATUS_CACHE_TTL (30 s); else
// RELAY_FAUCET_STATUS_ERROR_CACHE_TTL (3 s with a reason, 5 s without).
std::chrono::nanoseconds faucetStatusCacheTTL(std::string_view status, std::string_view reason);
platform::json::Json faucetPolicyIssuerRows(const platform::json::Json& policy, std::string_view baseURL);

struct faucetBalance {
  std::string Units;    // "" when unknown
  std::string Decimal;  // "" when unknown
};
faucetBalance faucetIssuerBalance(frame::App& app, const platform::Context& ctx, std::string_view walletID);

struct faucetGrantCounts {
  int64_t Grants24h = 0;
  int64_t Failed24h = 0;
  std::string LastGrantAt;  // RFC 3339 UTC, "" when none
};
faucetGrantCounts faucetGrantStats(frame::App& app, const platform::Context& ctx);

// The console's status words: trimmed, upper case, "-" as "_"; "UNKNOWN" when empty.
std::string adminNormalizeStatus(const platform::json::Json& value);

}  // namespace meshd::wallets
