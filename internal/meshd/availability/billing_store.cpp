// The billing rows of the SQL store: discovery from the coupon billing
// history, the epoch and charge listings, and the one-transaction write.
#include <chrono>

#include <fmt/format.h>

#include "meshd/availability/billing_epochs.h"
#include "meshd/availability/reward_store.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/text.h"
#include "platform/db/tx.h"

namespace meshd::availability {

namespace {

namespace db = platform::db;
using platform::Result;

constexpr int64_t kEpochListLimit = 200;
// Bounds the charges of a whole epoch listing, all its days together, not those of each epoch.
constexpr int64_t kEpochChargeLimit = 1000;

// A missing, zero or negative time becomes SQL NULL, so an unset time is not stored as 1970.
std::optional<int64_t> positiveTime(const std::optional<int64_t>& t) {
  if (t && *t > 0) return t;
  return std::nullopt;
}

// scanStorageLeaseBillingEpoch reads these by position, so a column added or moved here must move
// there too. Numerics travel as text to keep every digit, and nullable texts become empty strings.
// finalized_at has no fallback, because the scan reads it as an optional.
constexpr std::string_view kEpochColumns =
    "billing_epoch_id, epoch_day::text, settings_revision, COALESCE(settings_hash, ''),"
    " storage_lease_block_day_units::text, source, status, billable_block_days::text, paid_block_days::text,"
    " unpaid_block_days::text, total_due_units::text, total_charged_units::text,"
    " COALESCE(storage_lease_escrow_wallet, ''), settlement_status, COALESCE(error_code, ''),"
    " COALESCE(error_message, ''), floor(extract(epoch FROM created_at))::bigint,"
    " floor(extract(epoch FROM finalized_at))::bigint";

// The first fourteen columns are texts and the last two are times, and scanStorageLeaseDailyCharge
// counts on exactly that order.
constexpr std::string_view kChargeColumns =
    "charge_id, billing_epoch_id, epoch_day::text, zk_id, coupon_id, COALESCE(block_id, ''), block_days::text,"
    " COALESCE(owner_wallet_id, ''), status, price_units::text, charged_units::text, COALESCE(settings_hash, ''),"
    " source, COALESCE(source_ref, ''), floor(extract(epoch FROM created_at))::bigint,"
    " floor(extract(epoch FROM charged_at))::bigint";

Result<StorageLeaseBillingEpoch> scanStorageLeaseBillingEpoch(const db::Row& row) {
  StorageLeaseBillingEpoch e;
  // Positions follow kEpochColumns: 0 is the id, 1 the day, 2 the revision, 3 to 15 the texts, 16
  // and 17 the times.
  auto revision = row.get<int64_t>(2), created = row.get<int64_t>(16);
  auto finalized = row.get<std::optional<int64_t>>(17);
  if (!revision) return std::unexpected(std::move(revision.error()));
  if (!created) return std::unexpected(std::move(created.error()));
  if (!finalized) return std::unexpected(std::move(finalized.error()));
  e.BillingEpochID = std::string(frame::trimSpace(row.text(0)));
  e.EpochDay = std::string(row.text(1));
  // A row with a blank id gets the one derived from its day, the same form that discovery writes.
  if (e.BillingEpochID.empty()) e.BillingEpochID = storageLeaseBillingEpochID(e.EpochDay);
  e.SettingsRevision = *revision;
  // Thirteen targets in the order of columns 3 to 15, so SettingsHash is column 3 and ErrorMessage
  // column 15. Swapping two of them still compiles and puts values into the wrong fields.
  std::string* texts[] = {&e.SettingsHash,      &e.StorageLeaseBlockDayUnits, &e.Source,
                          &e.Status,            &e.BillableBlockDays,         &e.PaidBlockDays,
                          &e.UnpaidBlockDays,   &e.TotalDueUnits,             &e.TotalChargedUnits,
                          &e.StorageLeaseEscrowWallet, &e.SettlementStatus,   &e.ErrorCode,
                          &e.ErrorMessage};
  for (int i = 0; i < 13; ++i) *texts[i] = std::string(row.text(3 + i));
  e.CreatedAt = *created;
  e.FinalizedAt = *finalized;
  return e;
}

Result<StorageLeaseDailyCharge> scanStorageLeaseDailyCharge(const db::Row& row) {
  StorageLeaseDailyCharge c;
  // Fourteen targets for columns 0 to 13, in the order of kChargeColumns.
  std::string* texts[] = {&c.ChargeID,     &c.BillingEpochID, &c.EpochDay,     &c.ZKID,
                          &c.CouponID,     &c.BlockID,        &c.BlockDays,    &c.OwnerWalletID,
                          &c.Status,       &c.PriceUnits,     &c.ChargedUnits, &c.SettingsHash,
                          &c.Source,       &c.SourceRef};
  for (int i = 0; i < 14; ++i) *texts[i] = std::string(row.text(i));
  auto created = row.get<int64_t>(14);
  auto charged = row.get<std::optional<int64_t>>(15);
  if (!created) return std::unexpected(std::move(created.error()));
  if (!charged) return std::unexpected(std::move(charged.error()));
  c.CreatedAt = *created;
  c.ChargedAt = *charged;
  return c;
}

// Each charge goes to every listed epoch of its day, in list order.
void attachStorageLeaseCharges(std::vector<StorageLeaseBillingEpoch>& epochs,
                               const std::vector<StorageLeaseDailyCharge>& charges) {
  for (const auto& c : charges) {
    // Matching is by day text, which both queries render with epoch_day::text. A charge whose day
    // is not among the listed epochs is dropped.
    for (auto& e : epochs) {
      if (e.EpochDay == c.EpochDay) e.Charges.push_back(c);
    }
  }
}

}  // namespace

// Builds the day's epoch and charges from the billing history without writing anything, so
// previews and finalizes share it. Each history row becomes one charge, and the epoch's totals are
// summed in the same pass.
Result<BillingDiscovery> SQLAvailabilityRewardStore::DiscoverStorageLeaseBilling(
    const platform::Context& ctx, std::string_view day, const storageLeaseBillingSettings& settings) {
  // Taken once, so that the epoch's CreatedAt and FinalizedAt are equal.
  const int64_t now = nonzeroUnix(0);
  auto conn = pool_->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // to_regclass gives NULL for an unknown table instead of failing, which lets a missing history
  // become an epoch with a status of its own while real query failures stay errors.
  auto exists = conn->query(ctx, "SELECT to_regclass('zk_billing_history') IS NOT NULL");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (exists->empty() || (*exists)[0].text(0) != "t") {
    return BillingDiscovery{billingEpochUnavailable(day, settings, "zk_billing_history_missing", now,
                                                    "BILLING_SOURCE_UNAVAILABLE", "zk_billing_history table is missing"),
                            {}};
  }
  const std::string price = billingPriceUnits(settings);
  const std::string epochID = storageLeaseBillingEpochID(day);
  // Counts and amounts are read as text to avoid floating-point rounding. Sorting by coupon and
  // then row id gives the same charge order on every discovery.
  auto rows = conn->query(ctx,
                          "SELECT id::text, zk_id, blocks_count::text, amount::text,"
                          " floor(extract(epoch FROM created_at))::bigint FROM zk_billing_history"
                          " WHERE billing_date = $1::date ORDER BY zk_id ASC, id ASC",
                          {std::string(day)});
  if (!rows) return std::unexpected(std::move(rows.error()));

  std::string blockDays = "0", charged = "0";
  std::vector<StorageLeaseDailyCharge> charges;
  charges.reserve(rows->size());
  for (auto row : *rows) {
    auto created = row.get<int64_t>(4);
    if (!created) return std::unexpected(std::move(created.error()));
    const std::string id(row.text(0)), zkID(row.text(1)), count(row.text(2));
    // The stored amount is a decimal: "0.000002" becomes 2000 units. One that does not parse, such
    // as "0.0000000001" with its tenth decimal, charges "0" while its blocks still count.
    auto units = frame::parseQORAmountUnits(row.text(3));
    const std::string unitsText = units ? units->str() : "0";
    if (auto sum = addDecimalStrings(blockDays, count)) blockDays = *sum;
    if (auto sum = addDecimalStrings(charged, unitsText)) charged = *sum;
    StorageLeaseDailyCharge c;
    // The history row's id is part of the charge id, so a coupon billed in two rows of one day
    // keeps two charges.
    c.ChargeID = storageLeaseChargeID(day, zkID, id);
    c.BillingEpochID = epochID;
    c.EpochDay = std::string(day);
    c.ZKID = zkID;
    c.CouponID = zkID;
    c.BlockDays = frame::normalizeIntegerString(count);
    c.Status = "charged";
    c.PriceUnits = price;
    c.ChargedUnits = unitsText;
    c.SettingsHash = settings.SettingsHash;
    c.Source = "zk_billing_history";
    c.SourceRef = id;
    // Both times are the history row's, so a charge is dated by when the coupon was billed, not by
    // when the epoch was discovered.
    c.CreatedAt = *created;
    c.ChargedAt = *created;
    charges.push_back(std::move(c));
  }

  StorageLeaseBillingEpoch e;
  e.BillingEpochID = epochID;
  e.EpochDay = std::string(day);
  e.SettingsRevision = settings.SettingsRevision;
  e.SettingsHash = settings.SettingsHash;
  e.StorageLeaseBlockDayUnits = price;
  e.Source = "zk_billing_history";
  e.Status = charges.empty() ? "no_active_leases" : "finalized";
  // A history row stands for blocks already charged to the coupon, so all block-days count as paid
  // and none as unpaid.
  e.BillableBlockDays = e.PaidBlockDays = blockDays;
  e.UnpaidBlockDays = "0";
  // Due is computed from the price and charged is summed from the history, so the two can differ.
  // With 3 block-days at "1000" the due total is "3000"; a product that cannot be formed is stored
  // as "0".
  e.TotalDueUnits = multiplyDecimalStrings(blockDays, price).value_or("0");
  e.TotalChargedUnits = charged;
  e.StorageLeaseEscrowWallet = settings.StorageLeaseEscrowWallet;
  e.SettlementStatus = "pending";
  e.CreatedAt = now;
  e.FinalizedAt = now;
  return BillingDiscovery{std::move(e), std::move(charges)};
}

Result<std::vector<StorageLeaseDailyCharge>> SQLAvailabilityRewardStore::ListStorageLeaseDailyCharges(
    const platform::Context& ctx, const StorageLeaseBillingFilter& filter) {
  // A condition that is true for all rows lets each filter below start with AND, whichever of them
  // are present.
  std::string where = "1=1";
  std::vector<db::Param> params;
  const std::string day(frame::trimSpace(filter.Day)), zkID(frame::trimSpace(filter.ZKID));
  if (!day.empty()) {
    // Each value is appended before its placeholder is written, so params.size() is its number:
    // with both filters the day is $1, the coupon $2 and the limit $3. The values themselves stay
    // out of the SQL text.
    params.emplace_back(day);
    where += fmt::format(" AND epoch_day = ${}::date", params.size());
  }
  if (!zkID.empty()) {
    params.emplace_back(zkID);
    where += fmt::format(" AND (zk_id = ${0} OR coupon_id = ${0})", params.size());
  }
  params.emplace_back(boundedLimit(filter.Limit));
  // Newest day first, then by coupon; charge_id comes last as the tie-breaker, so a limited
  // listing cuts at the same place each time.
  const std::string sql =
      fmt::format("SELECT {} FROM storage_lease_daily_charges WHERE {}"
                  ""
                  " ORDER BY storage_lease_daily_charges.epoch_day DESC, zk_id ASC, block_id ASC,"
                  " charge_id ASC LIMIT ${}",
                  kChargeColumns, where, params.size());
  auto conn = pool_->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto rows = conn->query(ctx, sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<StorageLeaseDailyCharge> out;
  out.reserve(rows->size());
  for (auto row : *rows) {
    auto c = scanStorageLeaseDailyCharge(row);
    if (!c) return std::unexpected(std::move(c.error()));
    out.push_back(std::move(*c));
  }
  return out;
}

Result<std::vector<StorageLeaseBillingEpoch>> SQLAvailabilityRewardStore::ListStorageLeaseBillingEpochs(
    const platform::Context& ctx, std::string_view day) {
  // A blank day lists the newest epochs of all days, up to kEpochListLimit.
  const bool oneDay = !frame::trimSpace(day).empty();
  std::vector<db::Param> params;
  std::string sql = fmt::format("SELECT {} FROM storage_lease_billing_epochs", kEpochColumns);
  if (oneDay) {
    params.emplace_back(std::string(day));
    sql += " WHERE epoch_day = $1::date";
  }
  params.emplace_back(kEpochListLimit);
  sql += fmt::format(" ORDER BY storage_lease_billing_epochs.epoch_day DESC LIMIT ${}", params.size());
  std::vector<StorageLeaseBillingEpoch> epochs;
  {
    // The connection lives in this inner block alone, because the charge listing below acquires
    // one for itself. Holding both would take two from the pool per call and could stall callers
    // when the pool runs short.
    auto conn = pool_->acquire(ctx);
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto rows = conn->query(ctx, sql, params);
    if (!rows) return std::unexpected(std::move(rows.error()));
    epochs.reserve(rows->size());
    for (auto row : *rows) {
      auto e = scanStorageLeaseBillingEpoch(row);
      if (!e) return std::unexpected(std::move(e.error()));
      epochs.push_back(std::move(*e));
    }
  }
  // The same day filter as for the epochs. Without a day the limit is filled from the newest days
  // down.
  auto charges = ListStorageLeaseDailyCharges(ctx, {oneDay ? std::string(day) : std::string(), "", kEpochChargeLimit});
  if (!charges) return std::unexpected(std::move(charges.error()));
  attachStorageLeaseCharges(epochs, *charges);
  return epochs;
}

// Writes the epoch and its charges in one transaction. True means this call stored the day, false
// that the day already had an epoch and nothing was written; an error leaves neither epoch nor
// charges behind.
Result<bool> SQLAvailabilityRewardStore::StoreStorageLeaseBillingEpoch(
    const platform::Context& ctx, const StorageLeaseBillingEpoch& e,
    const std::vector<StorageLeaseDailyCharge>& charges) {
  auto conn = pool_->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto tx = conn->begin(ctx);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The first writer of a day wins; a later one writes nothing.
  auto inserted = tx->query(
      ctx,
      "INSERT INTO storage_lease_billing_epochs (billing_epoch_id, epoch_day, settings_revision, settings_hash,"
      " storage_lease_block_day_units, source, status, billable_block_days, paid_block_days, unpaid_block_days,"
      " total_due_units, total_charged_units, storage_lease_escrow_wallet, settlement_status, error_code,"
      " error_message, created_at, finalized_at) VALUES ($1, $2::date, $3, $4, $5::numeric, $6, $7, $8::numeric,"
      " $9::numeric, $10::numeric, $11::numeric, $12::numeric, $13, $14, $15, $16, to_timestamp($17::bigint),"
      " to_timestamp($18::bigint)) ON CONFLICT (epoch_day) DO NOTHING RETURNING 1",
      {e.BillingEpochID, e.EpochDay, e.SettingsRevision, nullIfEmpty(e.SettingsHash), e.StorageLeaseBlockDayUnits,
       e.Source, e.Status, e.BillableBlockDays, e.PaidBlockDays, e.UnpaidBlockDays, e.TotalDueUnits,
       e.TotalChargedUnits, nullIfEmpty(e.StorageLeaseEscrowWallet), e.SettlementStatus, nullIfEmpty(e.ErrorCode),
       nullIfEmpty(e.ErrorMessage), nonzeroUnix(e.CreatedAt), positiveTime(e.FinalizedAt)});
  if (!inserted) return std::unexpected(std::move(inserted.error()).wrap("storage lease billing epoch"));
  // RETURNING yields a row just for a real insert, so no row means the day was taken. PostgreSQL
  // makes a conflicting insert wait for the other transaction to end, so two concurrent writers
  // cannot both get past this point. It must come before the charges, which would otherwise update
  // the winner's rows.
  if (inserted->empty()) return false;
  for (const auto& c : charges) {
    std::string coupon(frame::trimSpace(c.CouponID)), blockDays(frame::trimSpace(c.BlockDays));
    // Blank fields are filled for the row: the coupon id falls back to ZKID, and the block-days to
    // one.
    if (coupon.empty()) coupon = c.ZKID;
    if (blockDays.empty()) blockDays = "1";
    // A charge id already in the table keeps its epoch, day, coupon, block-days, price and
    // creation time; the status, charged amount, settings hash, source and charge time take the
    // new values.
    auto st = tx->exec(
        ctx,
        "INSERT INTO storage_lease_daily_charges (charge_id, billing_epoch_id, epoch_day, zk_id, coupon_id,"
        " block_id, block_days, owner_wallet_id, status, price_units, charged_units, settings_hash, source,"
        " source_ref, created_at, charged_at) VALUES ($1, $2, $3::date, $4, $5, $6, $7::numeric, $8, $9,"
        " $10::numeric, $11::numeric, $12, $13, $14, to_timestamp($15::bigint), to_timestamp($16::bigint))"
        " ON CONFLICT (charge_id) DO UPDATE SET status = EXCLUDED.status, charged_units = EXCLUDED.charged_units,"
        " settings_hash = EXCLUDED.settings_hash, source = EXCLUDED.source, source_ref = EXCLUDED.source_ref,"
        " charged_at = EXCLUDED.charged_at",
        {c.ChargeID, c.BillingEpochID, c.EpochDay, c.ZKID, coupon, nullIfEmpty(c.BlockID), blockDays,
         nullIfEmpty(c.OwnerWalletID), c.Status, c.PriceUnits, c.ChargedUnits, nullIfEmpty(c.SettingsHash),
         c.Source, nullIfEmpty(c.SourceRef), nonzeroUnix(c.CreatedAt), positiveTime(c.ChargedAt)});
    // Leaving before the commit drops the epoch row and the charges written so far, so the day
    // stays free for a later finalize.
    if (!st) return std::unexpected(std::move(st.error()).wrap("storage lease daily charge " + c.ChargeID));
  }
  if (auto st = tx->commit(ctx); !st) return std::unexpected(std::move(st.error()).wrap("storage lease billing commit"));
  return true;
}

// The status of the day's unsharded run, shard 0 of 1; with several rows the latest started wins,
// and one without a start time comes last. A day without a run gives an empty string, which the
// calculator treats as not ready.
Result<std::string> SQLAvailabilityRewardStore::BillingRunStatus(const platform::Context& ctx,
                                                                 std::string_view day) {
  auto conn = pool_->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto rows =
      conn->query(ctx,
                  "SELECT COALESCE((SELECT status FROM zk_billing_runs WHERE billing_day = $1::date"
                  " AND shard_index = 0 AND shard_count = 1 ORDER BY started_at DESC NULLS LAST LIMIT 1), '')"
                  " WHERE to_regclass('zk_billing_runs') IS NOT NULL",
                  {std::string(day)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::string();
  return std::string((*rows)[0].text(0));
}

// Counts the day's charges that still wait for funds. Each of them may yet add to the history, so
// the calculator accepts a partial run once this reaches zero.
Result<int64_t> SQLAvailabilityRewardStore::BillingDayPendingCharges(const platform::Context& ctx,
                                                                    std::string_view day) {
  auto conn = pool_->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto rows = conn->query(ctx,
                          "SELECT (SELECT count(*) FROM zk_billing_events WHERE billing_day = $1::date"
                          " AND status = 'pending_insufficient_funds')"
                          " WHERE to_regclass('zk_billing_events') IS NOT NULL",
                          {std::string(day)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return int64_t{0};
  return (*rows)[0].get<int64_t>(0);
}

}  // namespace meshd::availability
