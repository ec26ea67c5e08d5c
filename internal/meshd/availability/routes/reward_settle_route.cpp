/*
 * Settles the payout intents of one day, or reports what a settlement would do. The handler passes
 * the local check, the switches and the day check before it opens the store. Both modes then list
 * the intents and build the same plan; a dry run answers with that plan and stops. A paying run
 * holds the day first, goes on only with a "canary_ready" plan, drops the shares the day's pools
 * no longer cover, pays the rest and stores each outcome. The helpers above the handler turn the
 * payload and the configuration into the run's limits.
 */
#include "meshd/availability/routes/reward_settle_route.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "meshd/availability/routes/answers.h"
#include "meshd/availability/payouts.h"
#include "meshd/availability/reward_epochs.h"
#include "meshd/availability/reward_store.h"
#include "meshd/chain/settings.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/drain.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/zk/storage_lease_settings.h"

namespace meshd::availability {

namespace {

using platform::json::Json;

constexpr std::string_view kPrefix = "/network/rewards/epochs/";
constexpr std::string_view kSuffix = "/settle";
constexpr auto kSettleDeadline = std::chrono::seconds(30);

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold for non-ASCII bytes.
std::string lowerTrimmed(std::string_view s) {
  std::string out(frame::trimSpace(s));
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool asksDryRun(std::string_view v) {
  const std::string t = lowerTrimmed(v);
  for (std::string_view yes : {"1", "true", "yes", "on", "dry_run", "dry-run"}) {
    if (t == yes) return true;
  }
  return false;
}

// A run of separators yields no empty entries: "a, b;;c" gives "a", "b" and "c".
std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : frame::trimSpace(text)) {
    if (c == '\t' || c == '\n' || c == ',' || c == ';' || c == ' ') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next entry is
      // collected.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Collects from every key given, not just the first one present, and lets an array element hold a
// list itself: ["a,b", 7] gives "a", "b" and "7". Values that are neither text nor number add
// nothing.
std::vector<std::string> payloadCSV(const Json& payload, std::initializer_list<std::string_view> keys) {
  std::vector<std::string> out;
  auto add = [&](const Json& v) {
    std::vector<std::string> parts;
    if (v.is_string()) parts = splitCSV(v.as_string());
    if (v.is_number_text()) parts = splitCSV(v.as_number_text());
    out.insert(out.end(), parts.begin(), parts.end());
  };
  for (auto key : keys) {
    const Json& v = frame::member(payload, key);
    if (v.is_array()) {
      for (const auto& e : v.as_array()) add(e);
    } else {
      add(v);
    }
  }
  return uniqueNonEmpty(out);
}

// A list in the request replaces the configured one whole; the two are not merged.
std::vector<std::string> fallbackCSV(std::vector<std::string> fromRequest,
                                     const std::vector<std::string>& configured) {
  if (!fromRequest.empty()) return fromRequest;
  return uniqueNonEmpty(configured);
}

// Takes the limit as a JSON string or number. Missing, blank or other values fall back to the
// configured limit, while a given value is used even when it is higher than that.
std::string payoutUnitsOverride(const Json& v, const std::string& configured) {
  std::string text;
  if (v.is_string()) text = v.as_string();
  if (v.is_number_text()) text = v.as_number_text();
  if (frame::trimSpace(text).empty()) return frame::normalizeIntegerString(configured);
  return frame::normalizeIntegerString(frame::trimSpace(text));
}

// Text that doesn't parse as a whole number leaves the configured count in force, and a negative
// number becomes 0: "5" gives 5, "-3" gives 0, "abc" gives the configured count.
int64_t payoutIntOverride(const Json& payload, int64_t configured) {
  const std::string text =
      frame::firstPayloadString(payload, {"max_intents", "max_intent_count", "max_intents_count"});
  if (auto n = frame::parseDecimalInt64(text)) return std::max<int64_t>(*n, 0);
  return configured;
}

RewardPayoutRunOptions rewardPayoutRunOptions(frame::App& app, std::string_view day, const Json& payload,
                                              bool dryRun, std::string_view escrowWallet) {
  const auto& cfg = app.cfg.Rewards;
  RewardPayoutRunOptions o;
  o.Mode = dryRun ? "dry_run" : "canary";
  o.EpochDay = std::string(day);
  o.RunID = paramText(payload, "run_id");
  o.CodeVersion = app.cfg.Version;
  o.SourceWalletID = std::string(escrowWallet);
  o.CanaryIntentAllowlist =
      fallbackCSV(payloadCSV(payload, {"payout_intent_id", "payout_intent_ids", "intent_id", "intent_ids"}),
                  cfg.CanaryIntentAllowlist);
  o.CanaryWalletAllowlist = fallbackCSV(
      payloadCSV(payload,
                 {"receiver_wallet", "receiver_wallet_id", "receiver_wallet_ids", "wallet_id", "wallet_ids"}),
      cfg.CanaryWalletAllowlist);
  o.MaxTotalUnits = payoutUnitsOverride(frame::member(payload, "max_total_units"), cfg.MaxCanaryTotalUnits);
  o.MaxSinglePayoutUnits =
      payoutUnitsOverride(frame::member(payload, "max_single_payout_units"), cfg.MaxCanaryPayoutUnits);
  o.MaxIntentCount = payoutIntOverride(payload, cfg.MaxCanaryIntentCount);
  // Both switches go into the options in either mode. The handler tests them only for a paying
  // run, so in a dry run the plan is the one place that gets to see them.
  o.LedgerWritesEnabled = app.cfg.Ledger.WritesEnabled;
  o.CanaryEnabled = cfg.SettlementCanaryEnabled;
  return o;
}

// Payable shares go on to the ledger as they were listed. Refused ones are already marked as
// blocked and skip the payment, but are stored and answered with the rest.
struct poolGuarded {
  std::vector<PayoutIntent> Payable;
  std::vector<PayoutIntent> Refused;
};

// The selected shares that the day's pools still cover, by what the ledger has
// paid of each pool: a share that would take a pool past its units is refused
// whatever the intent rows say. A share the ledger has paid already passes (its
// transfer is answered from the ledger, not paid again).
platform::Result<poolGuarded> withinRewardPools(const platform::Context& ctx, RewardDayHold& hold,
                                                std::vector<PayoutIntent> selected, int64_t now) {
  auto paid = hold.Paid(ctx);
  if (!paid) return std::unexpected(std::move(paid.error()));
  auto pools = hold.PoolUnits(ctx);
  if (!pools) return std::unexpected(std::move(pools.error()));
  std::map<std::string, frame::BigInt> spent;
  for (const auto& [key, amount] : *paid) {
    for (const auto& [poolType, units] : *pools) {
      // The colon ends the epoch id, so that an id which is merely the start of another one
      // doesn't match: "x1:" does not match a key beginning "x10:".
      if (!key.starts_with(rewardEpochID(hold.Day(), poolType) + ":")) continue;
      if (auto v = frame::parseNonNegativeBigInt(amount)) spent[poolType] += *v;
    }
  }
  poolGuarded out;
  for (auto& p : selected) {
    const std::string key = payoutIntentKey(p);
    auto pool = pools->find(p.PoolType);
    auto amount = frame::parseNonNegativeBigInt(p.AmountUnits);
    // Stays empty when the share's pool is unknown or its units don't parse; an unpaid share is
    // then refused, since there is nothing to measure it against.
    std::optional<frame::BigInt> cap;
    if (pool != pools->end()) cap = frame::parseNonNegativeBigInt(pool->second);
    const bool known = paid->contains(key);
    // The limit itself may be reached, and list order decides who fits. With a pool of 100 and 70
    // spent, a share of 20 passes and makes it 90, the next of 15 is refused at 105, and a later
    // one of 10 still passes at exactly 100.
    if (known || (cap && amount && spent[p.PoolType] + *amount <= *cap)) {
      // A share already paid was counted from the ledger's list above; adding it again would use
      // up the pool twice.
      if (!known && amount) spent[p.PoolType] += *amount;
      out.Payable.push_back(std::move(p));
      continue;
    }
    p = normalizePayoutIntent(std::move(p));
    p.Status = "blocked";
    p.SettlementStatus = "backend_unavailable";
    p.ErrorCode = "PAYOUT_POOL_EXCEEDED";
    p.ErrorMessage = "payout would exceed the day's reward pool";
    p.UpdatedAt = now;
    out.Refused.push_back(std::move(p));
  }
  return out;
}

}  // namespace

// One yes anywhere is enough and no value vetoes it: a query of dry_run=false with a payload mode
// of "dry_run" is still a dry run, so mixed signals never lead to a payment.
bool requestWantsDryRun(const platform::http::Request& req, const Json& payload) {
  for (std::string_view key : {"dry_run", "dry-run"}) {
    if (auto v = req.query_value(key); v && asksDryRun(*v)) return true;
  }
  for (std::string_view key : {"dry_run", "dry-run", "mode"}) {
    const Json& v = frame::member(payload, key);
    if (v.is_string() && asksDryRun(v.as_string())) return true;
    if (v.is_number_text() && asksDryRun(v.as_number_text())) return true;
  }
  // The loop above reads only text and numbers, so the JSON boolean needs its own test.
  const Json& flag = frame::member(payload, "dry_run");
  return flag.is_bool() && flag.as_bool();
}

void handleNetworkRewardEpochSettle(frame::App& app, platform::http::ResponseWriter& w,
                                    const platform::http::Request& req, const Json& payload,
                                    frame::Instant start) {
  // An operator route: a caller elsewhere could otherwise widen the caps.
  if (!frame::allowLocalRequest(req)) {
    writeAvailabilityError(w, 403, "REWARDS_SETTLE_LOCAL_ONLY",
                           "reward settlement is accepted only from this host", start);
    return;
  }
  // A read never pays: only a POST may ask for an execution.
  const bool dryRun = req.method != "POST" || requestWantsDryRun(req, payload);
  const auto& cfg = app.cfg.Rewards;
  // A dry run has its own switch and needs none of the three a payment does, so it can be used
  // while mutations and ledger writes are off.
  if (dryRun && !cfg.DryRunEnabled) {
    writeAvailabilityError(w, 403, "REWARDS_DRY_RUN_DISABLED", "reward settlement dry-run is disabled",
                           start);
    return;
  }
  if (!dryRun) {
    if (!cfg.MutationsEnabled) {
      writeAvailabilityError(w, 403, "REWARDS_MUTATIONS_DISABLED", "reward mutations are disabled", start);
      return;
    }
    if (!cfg.SettlementCanaryEnabled) {
      writeAvailabilityError(w, 403, "REWARDS_SETTLEMENT_CANARY_DISABLED",
                             "reward settlement canary is disabled", start);
      return;
    }
    if (!app.cfg.Ledger.WritesEnabled) {
      writeAvailabilityError(w, 403, "LEDGER_WRITES_DISABLED", "ledger writes are disabled", start);
      return;
    }
  }
  // "/network/rewards/epochs/2024-05-01/settle" leaves "2024-05-01".
  std::string_view day = req.decoded_path;
  if (day.starts_with(kPrefix)) day.remove_prefix(kPrefix.size());
  if (day.ends_with(kSuffix)) day.remove_suffix(kSuffix.size());
  // An empty day would list the intents of every day.
  if (auto range = frame::epochDayRange(day); !range) {
    writeAvailabilityError(w, 400, "REWARDS_EPOCH_DAY_INVALID", range.error().message(), start);
    return;
  }
  const std::string theDay(frame::trimSpace(day));
  const platform::Context ctx = platform::Context().with_timeout(kSettleDeadline);
  auto write = writeStoreAndSettings(app, w, ctx, start);
  if (!write) return;
  // A paying run holds the day from the listing to the last stored outcome,
  // so no finalize re-splits the shares it is paying.
  std::unique_ptr<RewardDayHold> hold;
  // A dry run leaves the hold null and doesn't keep a finalize waiting. The pointer is declared
  // after write, so on return it is destroyed before the store that write holds.
  if (!dryRun) {
    auto held = write->Store->HoldRewardDay(ctx, theDay);
    if (!held) {
      writeAvailabilityError(w, 500, "REWARDS_PAYOUT_READ_FAILED", held.error().message(), start);
      return;
    }
    hold = std::move(*held);
  }
  // Must come after the hold in a paying run, or the list could be out of date by the time it is
  // paid.
  auto intents = write->Store->ListPayoutIntents(ctx, theDay);
  if (!intents) {
    writeAvailabilityError(w, 500, "REWARDS_PAYOUT_READ_FAILED", intents.error().message(), start);
    return;
  }
  const int64_t now = nonzeroUnix(0);
  const std::string escrow = zk::storageLeaseEscrowWallet(write->State.ActiveSettings);
  auto options = rewardPayoutRunOptions(app, theDay, payload, dryRun, escrow);
  auto ledgerStore = ledger::walletLedgerRepository(app);
  // Despite its name this plans the paying run too: its Status is the gate for paying, WouldSettle
  // holds the keys chosen and RunID goes on to the settlement.
  auto summary = NewRewardPayoutSettlementDryRun(ctx, ledgerStore.get(), *intents, std::move(options));

  if (dryRun) {
    frame::writeLegacyCompatibleJSON(w, 200,
                                     Json::obj({{"status", "dry_run"},
                                                {"settlement_status", "pending"},
                                                {"dry_run", summary.Summary},
                                                {"payouts", frame::member(summary.Summary, "payouts")},
                                                {"source", availabilitySource(app)},
                                                {"ledger_write_path", "meshd"},
                                                {"ledger_mutated", false},
                                                {"balances_mutated", false},
                                                {"ttx_mutated", false}}),
                                     start);
    return;
  }
  // Nothing has been paid at this point; the plan goes back with the refusal so the operator can
  // see what it found.
  if (summary.Status != "canary_ready") {
    frame::writeLegacyCompatibleJSON(
        w, 403,
        Json::obj(
            {{"error", Json::obj({{"code", "REWARDS_SETTLEMENT_CANARY_NOT_READY"},
                                  {"message", "reward settlement canary constraints are not satisfied"}})},
             {"canary", summary.Summary}}),
        start);
    return;
  }
  std::vector<PayoutIntent> selected;
  // The plan names shares by key only, so the full rows are picked again from the same listing, in
  // its order.
  for (const auto& p : *intents) {
    if (std::ranges::find(summary.WouldSettle, payoutIntentKey(p)) != summary.WouldSettle.end())
      selected.push_back(p);
  }
  // The hold can't be null here, because a dry run has already returned.
  auto guarded = withinRewardPools(ctx, *hold, std::move(selected), now);
  if (!guarded) {
    writeAvailabilityError(w, 500, "REWARDS_PAYOUT_READ_FAILED", guarded.error().message(), start);
    return;
  }
  auto settled =
      SettlePayoutsWithRun(ctx, ledgerStore.get(), std::move(guarded->Payable), escrow, now, summary.RunID);
  // One refused share sets the status of the whole run, even if others were paid: with three
  // settled and one refused the answer says "settlement_backend_unavailable", still under 202, and
  // only the entries in "payouts" show which is which.
  if (!guarded->Refused.empty()) {
    settled.Status = "backend_unavailable";
    settled.Intents.insert(settled.Intents.end(), guarded->Refused.begin(), guarded->Refused.end());
  }
  // The ledger holds the payment; a failed row write is mended by the next run,
  // which finds the transfer under the same key.
  for (const auto& p : settled.Intents) (void)write->Store->UpsertPayoutIntent(ctx, p);
  Json payouts = Json::array();
  for (const auto& p : settled.Intents) payouts.push_back(payoutIntentJSON(p));
  frame::writeLegacyCompatibleJSON(
      w, 202,
      Json::obj(
          {{"status", settled.Status == "settled" ? "canary_executed" : "settlement_backend_unavailable"},
           {"settlement_status", settled.Status},
           {"settlement_run_id", summary.RunID},
           {"ledger_write_path", "meshd"},
           {"payouts", std::move(payouts)}}),
      start);
}

}  // namespace meshd::availability
