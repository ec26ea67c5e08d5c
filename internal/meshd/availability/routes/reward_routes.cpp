/*
 * Answers the availability and reward listings and runs the finalize of a day's reward epochs. The
 * listing handlers differ in where the day comes from (none, the payload's "day" or the path) and
 * end in one of two shared functions, which open the store, read under a deadline and answer 200
 * even when the store or the read fails. The finalize goes through admission, then the store and
 * settings, then the calculation, and each stage that fails ends the request with its answer
 * already written.
 */
#include "meshd/availability/routes/reward_routes.h"

#include <chrono>
#include <string>

#include "meshd/availability/routes/answers.h"
#include "meshd/availability/billing_epochs.h"
#include "meshd/availability/reward_epochs.h"
#include "meshd/availability/reward_store.h"
#include "meshd/chain/settings.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/drain.h"
#include "meshd/frame/text.h"

namespace meshd::availability {

namespace {

namespace chr = std::chrono;

constexpr std::string_view kAvailabilityPrefix = "/network/availability/epochs/";
constexpr std::string_view kRewardPrefix = "/network/rewards/epochs/";

// Cuts the prefix only where it matches, then trims: "/network/rewards/epochs/2024-05-01" gives
// "2024-05-01". A path that is just the prefix gives an empty day, and the text is not checked as
// a date here.
std::string pathRemainder(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return std::string(frame::trimSpace(path));
}

Json jsonList(const auto& items, auto toJSON) {
  Json list = Json::array();
  for (const auto& i : items) list.push_back(toJSON(i));
  return list;
}

// Keeps the fields of the normal reward answer, with zeros, so a client can read both the same
// way. Since the HTTP status is 200 and "status" is "ok", only "source" and "settlement_status"
// tell this from a day without epochs.
void writeRewardsUnavailable(platform::http::ResponseWriter& w, frame::Instant start) {
  frame::writeLegacyCompatibleJSON(
      w, 200,
      Json::obj({{"status", "ok"},
                 {"source", "availability_unavailable"},
                 {"epochs", Json::array()},
                 {"count", 0},
                 {"rewards", Json::obj({{"total_pool_units", "0"},
                                        {"relay_pool_units", "0"},
                                        {"storage_pool_units", "0"},
                                        {"payout_intents", 0},
                                        {"settlement_status", "backend_unavailable"}})}}),
      start);
}

void listAvailability(frame::App& app, platform::http::ResponseWriter& w, std::string_view day, bool summary,
                      frame::Instant start) {
  // A missing store and a failed read give the same answer, so the caller can't tell them apart
  // and the error text is not passed on.
  auto store = availabilityStore(app);
  if (!store) return writeAvailabilityListUnavailable(w, "epochs", start);
  auto rows = store->ListAvailabilityEpochs(platform::Context().with_timeout(kAvailabilityReadDeadline), day);
  if (!rows) return writeAvailabilityListUnavailable(w, "epochs", start);
  Json body = Json::obj({{"status", "ok"}, {"source", availabilitySource(app)}});
  // Built from the same rows as the list and the count below, so the three agree within one
  // answer.
  if (summary) body["summary"] = availabilitySummary(*rows);
  body["epochs"] = jsonList(*rows, availabilityEpochJSON);
  body["count"] = static_cast<int64_t>(rows->size());
  frame::writeLegacyCompatibleJSON(w, 200, body, start);
}

void listRewards(frame::App& app, platform::http::ResponseWriter& w, std::string_view day,
                 frame::Instant start) {
  auto store = availabilityStore(app);
  if (!store) return writeRewardsUnavailable(w, start);
  auto epochs = store->ListRewardEpochs(platform::Context().with_timeout(kAvailabilityReadDeadline), day);
  if (!epochs) return writeRewardsUnavailable(w, start);
  frame::writeLegacyCompatibleJSON(w, 200,
                                   Json::obj({{"status", "ok"},
                                              {"source", availabilitySource(app)},
                                              {"epochs", jsonList(*epochs, rewardEpochJSON)},
                                              {"count", static_cast<int64_t>(epochs->size())},
                                              {"rewards", rewardSummary(*epochs)}}),
                                   start);
}

}  // namespace

void handleNetworkAvailability(frame::App& app, platform::http::ResponseWriter& w, frame::Instant start) {
  listAvailability(app, w, "", true, start);
}

void handleNetworkAvailabilityEpochs(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                                     frame::Instant start) {
  listAvailability(app, w, paramText(payload, "day"), false, start);
}

void handleNetworkAvailabilityEpochDetail(frame::App& app, platform::http::ResponseWriter& w,
                                          const platform::http::Request& req, frame::Instant start) {
  listAvailability(app, w, pathRemainder(req.decoded_path, kAvailabilityPrefix), false, start);
}

void handleNetworkRewardEpochs(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                               frame::Instant start) {
  listRewards(app, w, paramText(payload, "day"), start);
}

void handleNetworkRewardEpochDetail(frame::App& app, platform::http::ResponseWriter& w,
                                    const platform::http::Request& req, frame::Instant start) {
  listRewards(app, w, pathRemainder(req.decoded_path, kRewardPrefix), start);
}

void handleNetworkRewardEpochFinalize(frame::App& app, platform::http::ResponseWriter& w,
                                      const platform::http::Request& req, frame::Instant start) {
  // The route's own codes, messages and mutation switch go in here, and a day comes back only when
  // the request is admitted. On refusal the handler returns without writing, so the answer has to
  // come from admitFinalize.
  auto day = admitFinalize(
      w, req,
      {kRewardPrefix, "reward", "REWARDS_FINALIZE_LOCAL_ONLY",
       "reward epoch finalize is accepted only from this host", app.cfg.Rewards.MutationsEnabled,
       "REWARDS_MUTATIONS_DISABLED", "reward mutations are disabled", "REWARDS_FINALIZE_DAY_NOT_CLOSED"},
      start);
  if (!day) return;
  const platform::Context ctx = platform::Context().with_timeout(kAvailabilityFinalizeDeadline);
  auto write = writeStoreAndSettings(app, w, ctx, start);
  if (!write) return;
  // The service gets a bare pointer to the store that write holds, so write must outlive it.
  RewardEpochService service(write->Store.get());
  auto result = service.CalculateRewardEpochForSystemState(ctx, *day, true, write->State);
  // This has to be tested before the general failure below: a billing day that isn't ready is a
  // 409 the caller can retry later, and would otherwise be reported as a 500.
  if (!result && isBillingDayNotReady(result.error())) {
    writeAvailabilityError(w, 409, "REWARDS_FINALIZE_DAY_NOT_READY", result.error().message(), start);
    return;
  }
  if (!result) {
    writeAvailabilityError(w, 500, "REWARDS_CALCULATION_FAILED", result.error().message(), start);
    return;
  }
  // "payouts" is a list only when the result was split; otherwise it is an empty Json value, which
  // keeps "no split made" apart from "split made, no intents".
  frame::writeLegacyCompatibleJSON(
      w, 202,
      Json::obj({{"status", "finalized"},
                 {"epochs", jsonList(result->Epochs, rewardEpochJSON)},
                 {"payouts", result->Split ? jsonList(result->Intents, payoutIntentJSON) : Json()}}),
      start);
}

}  // namespace meshd::availability
