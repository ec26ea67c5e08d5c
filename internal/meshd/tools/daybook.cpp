/*
 * Runs one daily bookkeeping command, availability, billing or rewards, for one UTC day.
 * RunDaybookCLI reads the flags, loads the configuration, opens the App and its stores and hands
 * them to the run function of the command. That function does the calculation through a service
 * and writes one JSON report to out, for success and failure alike; problems met before it goes to
 * err as plain text. The exit status is 0 for success, 1 for a failure and 2 for wrong usage or a
 * request for help.
 */
#include "meshd/tools/daybook.h"

#include <chrono>
#include <stop_token>

#include <fmt/format.h>

#include "meshd/availability/billing_epochs.h"
#include "meshd/availability/reward_epochs.h"
#include "meshd/availability/summaries.h"
#include "meshd/chain/settings.h"
#include "meshd/frame/config.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/node/new_app.h"
#include "meshd/registry/lifecycle/node_join.h"
#include "meshd/tools/availability_epochs.h"
#include "meshd/tools/cli_flags.h"
#include "meshd/tools/cli_report.h"

namespace meshd::tools {

using availability::AvailabilityRewardStore;
using platform::json::Json;

namespace {

// Starting from an array and not an empty value makes a day without epochs show as [] in the
// report.
Json epochsJSON(const std::vector<availability::AvailabilityEpoch>& epochs) {
  Json list = Json::array();
  for (const auto& e : epochs) list.push_back(availability::availabilityEpochJSON(e));
  return list;
}

// The settings of the App, or the error report written.
std::optional<chain::systemSettingsState> daybookSettings(frame::App& app, const platform::Context& ctx,
                                                          std::ostream& out) {
  // A missing state counts as a failure even without an error, and then gets a message of its own.
  // With nullopt the report is already written, so a caller only returns 1 and must not write a
  // second one.
  auto resolved = chain::networkSystemState(app, ctx);
  if (resolved.error || !resolved.state) {
    writeCLIError(out, "system_settings_unavailable",
                  resolved.error ? resolved.error->message : std::string("system settings are unavailable"));
    return std::nullopt;
  }
  return std::move(resolved.state);
}

}  // namespace

// Needs no system settings and hence no App, only the two stores. The service returns a list of
// epochs for the day, and count is the length of that list.
int runAvailabilityEpochCLI(const platform::Context& ctx, std::ostream& out, AvailabilityRewardStore* store,
                            registry::NetworkRegistryStore* registry, bool finalize, const std::string& day) {
  AvailabilityEpochService service(store, registry);
  auto epochs = service.BuildEpoch(ctx, day, finalize);
  if (!epochs) {
    writeCLIError(out, "availability_epoch_failed", epochs.error());
    return 1;
  }
  writeCLIPayload(out, Json::obj({{"ok", true},
                                  {"command", "availability"},
                                  {"day", day},
                                  {"finalize", finalize},
                                  {"epochs", epochsJSON(*epochs)},
                                  {"count", static_cast<int64_t>(epochs->size())}}));
  return 0;
}

int runBillingEpochCLI(const platform::Context& ctx, std::ostream& out, frame::App& app,
                       AvailabilityRewardStore* store, const std::string& day, bool finalize) {
  auto state = daybookSettings(app, ctx, out);
  if (!state) return 1;
  availability::StorageLeaseBillingCalculator calculator(store);
  // The settings are reduced to the billing part before the call; the calculator returns the epoch
  // and its charges as a pair.
  auto billed = calculator.CalculateDailyCharges(
      ctx, day, availability::storageLeaseBillingSettingsFromState(*state), finalize);
  if (!billed) {
    writeCLIError(out, "billing_epoch_failed", billed.error());
    return 1;
  }
  // Bound by reference, so the charges are put into the epoch held by billed. This has to come
  // before the report, which builds both the summary and the epoch entry from it.
  auto& [epoch, charges] = *billed;
  epoch.Charges = charges;
  Json chargeList = Json::array();
  for (const auto& c : charges) chargeList.push_back(availability::chargeJSON(c));
  writeCLIPayload(out, Json::obj({{"ok", true},
                                  {"command", "billing"},
                                  {"day", day},
                                  {"finalize", finalize},
                                  {"billing", availability::storageLeaseBillingSummary({epoch})},
                                  {"epoch", availability::billingEpochJSON(epoch)},
                                  {"charges", std::move(chargeList)},
                                  {"count", static_cast<int64_t>(charges.size())}}));
  return 0;
}

// Calculates the reward epochs of the day and, with settle, also updates the stored payout
// intents. Without settle the report shows the intents just calculated and the settlement status
// "pending".
int runRewardsEpochCLI(const platform::Context& ctx, std::ostream& out, frame::App& app,
                       AvailabilityRewardStore* store, const std::string& day, bool finalize, bool settle) {
  auto state = daybookSettings(app, ctx, out);
  if (!state) return 1;
  availability::RewardEpochService service(store);
  auto result = service.CalculateRewardEpochForSystemState(ctx, day, finalize, *state);
  if (!result) {
    writeCLIError(out, "reward_epoch_failed", result.error());
    return 1;
  }
  std::vector<availability::PayoutIntent> payouts = result->Intents;
  std::string settlement = "pending";
  if (settle) {
    settlement = "backend_unavailable";
    // Read once, so all intents marked in this run share one UpdatedAt.
    const int64_t now = frame::unixNow();
    // Settling works on the intents stored for the day and not on those in result, so the list is
    // read after the calculation and replaces payouts.
    auto stored = store->ListPayoutIntents(ctx, day);
    if (!stored) {
      writeCLIError(out, "reward_settle_failed",
                    "payout intents of " + day + " could not be listed: " + stored.error().message());
      return 1;
    }
    payouts.clear();
    std::vector<std::string> failed;
    // Each intent is a copy, changed and written back by itself. A failed write is noted and the
    // loop goes on, so one bad row does not keep the others from being marked.
    for (auto p : *stored) {
      p.Status = "settlement_backend_unavailable";
      p.SettlementStatus = "backend_unavailable";
      p.ErrorCode = "PAYOUT_SETTLEMENT_BACKEND_UNAVAILABLE";
      p.ErrorMessage = "reward settlement backend is unavailable";
      p.UpdatedAt = now;
      if (auto st = store->UpsertPayoutIntent(ctx, p); !st) {
        failed.push_back(p.IntentID + ": " + st.error().message());
        continue;
      }
      payouts.push_back(std::move(p));
    }
    // Any failure turns the whole report into an error, but the writes that succeeded stay. With
    // one of three failing the message begins "1 of 3 payout intent writes failed", followed by
    // the intent id and its error.
    if (!failed.empty()) {
      std::string message =
          fmt::format("{} of {} payout intent writes failed", failed.size(), stored->size());
      for (const auto& f : failed) message += "; " + f;
      writeCLIError(out, "reward_settle_failed", message);
      return 1;
    }
  }
  // The epochs come from the calculation in both cases; only the payouts depend on settle. count
  // is the number of epochs, not of payouts.
  Json epochs = Json::array();
  for (const auto& e : result->Epochs) epochs.push_back(availability::rewardEpochJSON(e));
  Json payoutList = Json::array();
  for (const auto& p : payouts) payoutList.push_back(availability::payoutIntentJSON(p));
  writeCLIPayload(out, Json::obj({{"ok", true},
                                  {"command", "rewards"},
                                  {"day", day},
                                  {"finalize", finalize},
                                  {"settle", settle},
                                  {"settlement_status", settlement},
                                  {"epochs", std::move(epochs)},
                                  {"payouts", std::move(payoutList)},
                                  {"count", static_cast<int64_t>(result->Epochs.size())}}));
  return 0;
}

// The checks run from cheap to costly: arguments first, then configuration, then the App, so a
// mistake in the flags is answered without touching the database.
int RunDaybookCLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kDaybookUsage << "\n";
    return 2;
  }
  const std::string& command = args[0];
  // A request for help is answered before anything is read or started.
  if (command == "-h" || command == "--help" || command == "-help" || command == "--h") {
    err << kDaybookUsage << "\n";
    return 2;
  }
  std::string day;
  bool dryRun = false, finalize = false, settle = false;
  FlagSet flags("daybook " + command, &err);
  flags.Text("day", &day, "UTC epoch day YYYY-MM-DD");
  flags.Switch("dry-run", &dryRun, "build without writes");
  flags.Switch("finalize", &finalize, "persist finalized epoch");
  flags.Switch("settle", &settle, "mark payout intents through settlement service");
  // The command itself is skipped, which the check for empty args makes possible. Parse has
  // already written the error or the flag list to err, so only the status is left to return.
  if (auto st = flags.Parse({args.begin() + 1, args.end()}); !st) return 2;
  // A blank day means yesterday in UTC: a run at 00:30 on 2026-03-02 takes 2026-03-01, the last
  // day that is complete. A day that was given is passed on as typed.
  if (frame::trimSpace(day).empty())
    day = utcEpochDay(std::chrono::system_clock::now() - std::chrono::hours(24));
  if (dryRun && (finalize || settle)) {
    err << "--dry-run cannot be combined with --finalize or --settle\n";
    return 2;
  }

  auto cfg = frame::LoadConfig(".env");
  if (!cfg) {
    err << cfg.error().message() << "\n";
    return 1;
  }
  if (!cfg->DB.Configured) {
    err << "database is not configured\n";
    return 1;
  }
  // No stop is ever requested from this source; NewApp takes a token, and a one-shot run simply
  // ends.
  std::stop_source never;
  auto app = node::NewApp(never.get_token(), std::move(*cfg));
  if (!app) {
    err << app.error().message() << "\n";
    return 1;
  }
  // Closes the App on every return from here on. The stores are declared later and so are released
  // before Close runs, while app itself is declared earlier and outlives it.
  struct Closer {
    frame::App& app;
    ~Closer() { app.Close(); }
  } closer{**app};

  // Checked here because the run functions use the store pointer without a test of their own.
  auto store = availability::availabilityStore(**app);
  if (!store) {
    err << "availability store unavailable\n";
    return 1;
  }
  auto registryStore = registry::networkRegistryStore(**app);
  const platform::Context ctx;
  // Each run function has written its own report by the time it returns, so its result is passed
  // on as the exit status.
  if (command == "availability")
    return runAvailabilityEpochCLI(ctx, out, store.get(), registryStore.get(), finalize, day);
  if (command == "billing") return runBillingEpochCLI(ctx, out, **app, store.get(), day, finalize);
  if (command == "rewards") return runRewardsEpochCLI(ctx, out, **app, store.get(), day, finalize, settle);
  err << "unknown command: " << command << "\n";
  return 2;
}

}  // namespace meshd::tools
