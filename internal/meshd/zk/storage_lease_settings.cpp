/*
 * Reads the storage-lease price, escrow wallet and grace days out of the network's active
 * settings. The small readers take the settings JSON and apply defaults; the functions on top
 * fetch the network state and differ in what they do when it is unavailable. The public summary
 * falls back to the default price, the billing configuration returns an error, and the grace-day
 * lookup uses the configured value.
 */
#include "meshd/zk/storage_lease_settings.h"

#include "meshd/chain/settings.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"

namespace meshd::zk {

namespace {

constexpr std::string_view kDefaultBlockDayUnits = "1000";

// A text, or a number as its exact text; "" for anything else.
std::string textOrNumber(const Json& v) {
  if (v.is_string()) return v.as_string();
  // A number kept as its source text is passed on unconverted, so a large amount loses no digits.
  if (v.is_number_text()) return v.as_number_text();
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_uint()) return std::to_string(v.as_uint());
  return {};
}

}  // namespace

std::string storageLeaseBlockDayUnits(const Json& activeSettings) {
  std::string units = frame::normalizeIntegerString(
      textOrNumber(frame::member(frame::member(activeSettings, "fees"), "storage_lease_block_day")));
  // A price that normalizes to "0" is replaced by the default of "1000", so settings cannot make a
  // block day free.
  return units == "0" ? std::string(kDefaultBlockDayUnits) : units;
}

std::string storageLeaseEscrowWallet(const Json& activeSettings) {
  // "treasury" wins over "wallets". A value of spaces only is trimmed to nothing and the next
  // section is tried; "" means neither names a wallet.
  for (std::string_view section : {"treasury", "wallets"}) {
    std::string wallet(frame::trimSpace(
        textOrNumber(frame::member(frame::member(activeSettings, section), "storage_lease_escrow_wallet"))));
    if (!wallet.empty()) return wallet;
  }
  return {};
}

Json zkStorageLeaseBillingSettings(frame::App& app, const platform::Context& ctx) {
  auto resolved = chain::networkSystemState(app, ctx);
  if (resolved.error || !resolved.state) {
    // This answer has no wallet, revision or hash keys at all, whereas a known state without a
    // wallet gives the wallet key as null. Clients can tell the two apart by "source".
    return Json::rec({{"storage_lease_block_day_units", std::string(kDefaultBlockDayUnits)},
                      {"storage_lease_block_day_qor", frame::formatUnitsToDecimal9(kDefaultBlockDayUnits)},
                      {"source", "unavailable"}});
  }
  const auto& st = *resolved.state;
  const std::string units = storageLeaseBlockDayUnits(st.ActiveSettings);
  const std::string wallet = storageLeaseEscrowWallet(st.ActiveSettings);
  return Json::rec({{"storage_lease_escrow_wallet", wallet.empty() ? Json() : Json(wallet)},
                    {"storage_lease_block_day_units", units},
                    {"storage_lease_block_day_qor", frame::formatUnitsToDecimal9(units)},
                    {"settings_revision", st.SettingsRevision},
                    {"settings_hash", st.SettingsHash},
                    {"source", st.Source}});
}

// Only the rate and the grace days come from the network settings; switches, catch-up limits,
// interval and rate id stay as configured. The one rate fills both rate arguments.
frame::ZKBillingConfig zkBillingConfigFromSettings(const frame::ZKBillingConfig& configured,
                                                   const Json& activeSettings) {
  const std::string rate = storageLeaseBlockDayUnits(activeSettings);
  const int64_t grace =
      frame::intFromAny(frame::member(frame::member(activeSettings, "storage"), "lease_grace_days"),
                        configured.GraceDays);
  return frame::normalizeZKBillingConfig(configured.Enabled, configured.DryRun, configured.BackfillFrom,
                                         configured.MaxCatchupDays, rate, rate, grace, configured.RunInterval,
                                         configured.RateID);
}

platform::Result<frame::ZKBillingConfig> zkBillingConfigFromSystemSettings(frame::App& app,
                                                                            const platform::Context& ctx) {
  auto resolved = chain::networkSystemState(app, ctx);
  // Fails instead of using the default price, so that no charge is worked out from a guessed rate.
  if (resolved.error || !resolved.state) {
    std::string msg = resolved.error ? resolved.error->message : "system settings are unavailable";
    return platform::fail(platform::ErrorCode::Unavailable, std::move(msg));
  }
  return zkBillingConfigFromSettings(app.cfg.ZKBilling, resolved.state->ActiveSettings);
}

// Any failure to build the configuration is swallowed here, and the node's own GraceDays applies.
int64_t zkGraceDaysInForce(frame::App& app, const platform::Context& ctx) {
  auto cfg = zkBillingConfigFromSystemSettings(app, ctx);
  return cfg ? cfg->GraceDays : app.cfg.ZKBilling.GraceDays;
}

}  // namespace meshd::zk
