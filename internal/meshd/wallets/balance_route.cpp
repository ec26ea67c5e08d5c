/*
 * Answers balance requests: the wallet id is checked first, then the answer comes from an
 * in-memory cache or from one database read whose result is stored for the next request. Bad ids
 * get a 400, while a missing pool, a failed lookup or unreadable units get a deferred answer. The
 * cache lives in app.wallets, which must be set before any of these functions run, and its mutex
 * guards both lookup and store.
 */
#include "meshd/wallets/balance_route.h"

#include <string>

#include "meshd/frame/amounts.h"
#include "meshd/frame/answers.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/stage_timings.h"
#include "meshd/frame/text.h"
#include "meshd/wallets/balance_caches.h"
#include "meshd/wallets/state.h"
#include "meshd/wallets/wallet_id.h"

namespace meshd::wallets {

namespace {

using namespace std::chrono_literals;
using platform::json::Json;
using Clock = std::chrono::steady_clock;

// One context with this limit serves both the record read and the dev-fund lookup that follows it.
constexpr auto kBalanceLookupTimeout = 1200ms;

}  // namespace

std::chrono::nanoseconds walletBalanceCacheTTL() {
  return frame::envDuration("RELAY_WALLET_BALANCE_CACHE_TTL", 200ms);
}

std::optional<Json> cachedWalletBalance(frame::App& app, std::string_view walletID) {
  State& s = *app.wallets;
  std::lock_guard lock(s.walletBalanceCacheMu);
  auto it = s.walletBalanceCache.find(std::string(walletID));
  // An entry that expires exactly now is a miss, the same boundary the sweep uses. An expired
  // entry stays in the map until it is overwritten or swept.
  if (it == s.walletBalanceCache.end() || it->second.ExpiresAt <= Clock::now()) return std::nullopt;
  return it->second.Payload;
}

void storeWalletBalanceCache(frame::App& app, std::string_view walletID, const Json& answer) {
  if (answer.is_null()) return;
  auto ttl = walletBalanceCacheTTL();
  State& s = *app.wallets;
  std::lock_guard lock(s.walletBalanceCacheMu);
  // Taken under the lock, so time spent waiting for the mutex does not shorten the lifetime. The
  // sweep runs before the insert and removes expired entries only.
  auto now = Clock::now();
  if (s.walletBalanceCache.size() > kWalletBalanceCacheSweepAbove) {
    std::erase_if(s.walletBalanceCache, [now](const auto& kv) { return kv.second.ExpiresAt <= now; });
  }
  s.walletBalanceCache[std::string(walletID)] = walletBalanceCacheEntry{now + ttl, answer};
}

void handleWalletBalance(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                         frame::Instant start) {
  frame::stageTimings timings(start);
  auto answer = [&](int status, const Json& body) {
    timings.finish("response");
    timings.writeHeader(w);
    frame::writeJSON(w, status, body, start);
  };
  auto deferred = [&](std::string_view reason) {
    timings.finish("response");
    timings.writeHeader(w);
    frame::writeMeshdDeferred(w, reason, start);
  };

  std::string walletID(frame::trimSpace(frame::valueToLegacyString(frame::member(payload, "wallet_id"))));
  timings.mark("parse");
  if (walletID.empty()) return answer(400, Json::obj({{"error", "wallet_id обязателен"}}));
  if (!isWalletID(walletID))
    return answer(400, Json::obj({{"error", "wallet_id должен содержать 32 латинских букв или цифр"}}));
  // Comes before the cache lookup, so without a pool even a fresh cached answer is not served.
  if (!app.hotPool()) {
    timings.mark("config_check");
    return deferred("database_not_configured");
  }
  timings.mark("config_check");
  if (auto hit = cachedWalletBalance(app, walletID)) {
    timings.mark("cache");
    return answer(200, *hit);
  }

  auto ctx = platform::Context().with_timeout(kBalanceLookupTimeout);
  auto record = fetchWalletBalanceRecord(app, ctx, walletID);
  timings.mark("db_registration");
  if (!record) return deferred("wallet_balance_lookup_failed");
  // Returns before the store below, so a wallet registered a moment later is seen by its next
  // request.
  if (!record->Registered) return answer(200, Json::obj({{"balance", false}}));

  std::string balance;
  if (record->Cached) {
    // The cache row already holds tokens as decimal text, whereas the history holds integer units:
    // 1500000000 becomes 1.500000000. Mixing up the two formatters would shift the balance by nine
    // places.
    balance = frame::formatDecimal9(*record->Cached);
  } else {
    if (!frame::parseBigInt(record->HistoryUnits)) return deferred("wallet_balance_calculate_failed");
    balance = frame::formatUnitsToDecimal9(record->HistoryUnits);
  }
  timings.mark("db_balance");

  Json body = Json::obj({{"balance", balance}, {"wallet_id", record->NodeWalletID}});
  std::string devFund = zkDevFundWallet(app, ctx);
  if (!devFund.empty()) body["zk_dev_fund_wallet_id"] = devFund;
  storeWalletBalanceCache(app, walletID, body);
  answer(200, body);
}

void registerBalanceHandlers(frame::HandlerTable& table) {
  table.set("/wallet/balance", [](frame::App& app, platform::http::ResponseWriter& w,
                                  platform::http::Request&, const Json& payload, frame::Instant start,
                                  const frame::RouteSpec&) { handleWalletBalance(app, w, payload, start); });
}

}  // namespace meshd::wallets
