// The reward rows of the SQL store: availability epochs (read only), reward
// epochs and payout intents.
#include <fmt/format.h>

#include "meshd/availability/reward_epochs.h"
#include "meshd/availability/reward_store.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/text.h"
#include "platform/db/advisory.h"
#include "platform/db/param.h"
#include "platform/db/tx.h"

namespace meshd::availability {

namespace {

namespace db = platform::db;
using platform::Result;

// Row caps of the three day listings, bound as the LIMIT parameter by listDay. The listings sort
// by day with the newest first, so when a cap is reached it is the oldest days that fall off.
constexpr int64_t kAvailabilityListLimit = 500;
constexpr int64_t kRewardEpochListLimit = 200;
constexpr int64_t kPayoutIntentListLimit = 1000;

// The order is a contract with scanAvailabilityEpoch, which reads by position: texts at 0 to 4,
// integers at 5 to 11, source at 12, the nullable finalized_at at 13 and the other two times at 14
// and 15. Adding a column in the middle shifts every later index. The floor matters because a cast
// to bigint rounds: a time of 10.7 seconds would become 11 without it and is 10 with it.
constexpr std::string_view kAvailabilityColumns =
    "epoch_day::text, node_id, node_type, node_wallet_id, status, heartbeat_count, uptime_seconds,"
    " degraded_seconds, downtime_seconds, score_ppm, expected_interval_seconds, max_gap_seconds, source,"
    " floor(extract(epoch FROM finalized_at))::bigint, floor(extract(epoch FROM created_at))::bigint,"
    " floor(extract(epoch FROM updated_at))::bigint";

// Read by position in scanRewardEpoch: texts at 0 to 5, settings_revision at 6, texts at 7 to 12,
// counts at 13 to 15, the nullable finalized_at at 16 and the other times at 17 and 18. The
// amounts are cast to text because the struct keeps them as strings, so a numeric too large for
// int64 still passes through whole. COALESCE turns the nullable texts into empty ones.
constexpr std::string_view kRewardEpochColumns =
    "reward_epoch_id, epoch_day::text, pool_type, status, COALESCE(eligibility_status, ''), billing_source,"
    " settings_revision, COALESCE(settings_hash, ''), billable_block_days::text,"
    " storage_lease_block_day_units::text, total_pool_units::text, relay_pool_units::text,"
    " storage_pool_units::text, relay_participant_count, storage_participant_count, payout_intent_count,"
    " floor(extract(epoch FROM finalized_at))::bigint, floor(extract(epoch FROM created_at))::bigint,"
    " floor(extract(epoch FROM updated_at))::bigint";

// Read by position in scanPayoutIntent, both for the listing and for the rows StoreRewardResult
// reads back: texts at 0 to 6, score_ppm at 7, texts at 8 to 12, times at 13 and 14. A change here
// has to be made in that function too.
constexpr std::string_view kPayoutIntentColumns =
    "intent_id, epoch_day::text, pool_type, node_id, node_type, node_wallet_id, amount_units::text, "
    "score_ppm,"
    " status, settlement_status, COALESCE(settlement_reference, ''), COALESCE(error_code, ''),"
    " COALESCE(error_message, ''), floor(extract(epoch FROM created_at))::bigint,"
    " floor(extract(epoch FROM updated_at))::bigint";

// Reads the integer columns at the given places, in order.
template <size_t N>
platform::Status readInts(const db::Row& row, const int (&cols)[N], int64_t* const (&out)[N]) {
  // Both arrays share N, so a column without a target, or the reverse, does not compile. The
  // pairing itself is not checked: swapping two entries in one list silently swaps two fields. The
  // first failed read stops the loop with earlier targets already set, so callers drop the
  // half-filled struct.
  for (size_t i = 0; i < N; ++i) {
    auto v = row.get<int64_t>(cols[i]);
    if (!v) return std::unexpected(std::move(v.error()));
    *out[i] = *v;
  }
  return {};
}

// Builds one epoch from a row selected with kAvailabilityColumns. The first five texts are copied
// in a loop, source is fetched from its place behind the integers, and the integer list skips 12
// and 13 because those are source and the nullable time.
Result<AvailabilityEpoch> scanAvailabilityEpoch(const db::Row& row) {
  AvailabilityEpoch e;
  std::string* texts[] = {&e.EpochDay, &e.NodeID, &e.NodeType, &e.NodeWalletID, &e.Status};
  for (int i = 0; i < 5; ++i) *texts[i] = std::string(row.text(i));
  e.Source = std::string(row.text(12));
  if (auto st =
          readInts(row, {5, 6, 7, 8, 9, 10, 11, 14, 15},
                   {&e.HeartbeatCount, &e.UptimeSeconds, &e.DegradedSeconds, &e.DowntimeSeconds, &e.ScorePPM,
                    &e.ExpectedIntervalSeconds, &e.MaxGapSeconds, &e.CreatedAt, &e.UpdatedAt});
      !st) {
    return std::unexpected(std::move(st.error()));
  }
  // finalized_at may be NULL, so it is read as an optional apart from the plain integers. The
  // outer check is for a failed read, and an empty inner optional means the epoch is not
  // finalized.
  auto finalized = row.get<std::optional<int64_t>>(13);
  if (!finalized) return std::unexpected(std::move(finalized.error()));
  e.FinalizedAt = *finalized;
  // The query selects a single score column, so both score fields get the same value.
  e.AvailabilityScorePPM = e.ScorePPM;
  return e;
}

// Builds one reward epoch from a row selected with kRewardEpochColumns. The texts come in two
// runs, 0 to 5 and 7 to 12, split by the integer settings_revision at 6. Payouts stays empty here,
// and ListRewardEpochs fills it afterwards.
Result<RewardEpoch> scanRewardEpoch(const db::Row& row) {
  RewardEpoch e;
  std::string* texts[] = {&e.RewardEpochID, &e.EpochDay,          &e.PoolType,
                          &e.Status,        &e.EligibilityStatus, &e.BillingSource};
  for (int i = 0; i < 6; ++i) *texts[i] = std::string(row.text(i));
  std::string* more[] = {&e.SettingsHash,   &e.BillableBlockDays, &e.StorageLeaseBlockDayUnits,
                         &e.TotalPoolUnits, &e.RelayPoolUnits,    &e.StoragePoolUnits};
  for (int i = 0; i < 6; ++i) *more[i] = std::string(row.text(7 + i));
  if (auto st = readInts(row, {6, 13, 14, 15, 17, 18},
                         {&e.SettingsRevision, &e.RelayParticipantCount, &e.StorageParticipantCount,
                          &e.PayoutIntentCount, &e.CreatedAt, &e.UpdatedAt});
      !st) {
    return std::unexpected(std::move(st.error()));
  }
  auto finalized = row.get<std::optional<int64_t>>(16);
  if (!finalized) return std::unexpected(std::move(finalized.error()));
  e.FinalizedAt = *finalized;
  // A row stored with a blank id gets the one derived from its day and pool, by the same rule
  // upsertRewardEpoch uses when writing, so both directions agree on the id.
  if (frame::trimSpace(e.RewardEpochID).empty()) e.RewardEpochID = rewardEpochID(e.EpochDay, e.PoolType);
  return e;
}

// Builds one payout intent from a row selected with kPayoutIntentColumns. Fields that have no
// column, such as PayoutID and the recipient fields, are not set from the row itself.
Result<PayoutIntent> scanPayoutIntent(const db::Row& row) {
  PayoutIntent p;
  std::string* texts[] = {&p.IntentID, &p.EpochDay,     &p.PoolType,   &p.NodeID,
                          &p.NodeType, &p.NodeWalletID, &p.AmountUnits};
  for (int i = 0; i < 7; ++i) *texts[i] = std::string(row.text(i));
  std::string* more[] = {&p.Status, &p.SettlementStatus, &p.SettlementReference, &p.ErrorCode,
                         &p.ErrorMessage};
  for (int i = 0; i < 5; ++i) *more[i] = std::string(row.text(8 + i));
  if (auto st = readInts(row, {7, 13, 14}, {&p.ScorePPM, &p.CreatedAt, &p.UpdatedAt}); !st) {
    return std::unexpected(std::move(st.error()));
  }
  // Stored rows pass through the same normalization that upsertPayoutIntent applies before
  // writing, so intents read and intents written follow one form.
  return normalizePayoutIntent(std::move(p));
}

// SELECT of the columns from the table, for one day when it is not blank.
template <typename T, typename Scan>
Result<std::vector<T>> listDay(db::Pool& pool, const platform::Context& ctx, std::string_view columns,
                               std::string_view table, std::string_view order, int64_t limit,
                               std::string_view day, Scan scan) {
  // The placeholder numbers depend on whether a day is given. With a day, the day is $1 and the
  // limit $2. Without one, the limit is $1. Taking the limit's number from params.size() after
  // adding it keeps both cases right, so the limit has to be appended before the text is
  // formatted. Columns, table and order go into the SQL as plain text and must stay constants of
  // this file, while the day and the limit are bound.
  std::vector<db::Param> params;
  std::string sql = fmt::format("SELECT {} FROM {}", columns, table);
  if (!frame::trimSpace(day).empty()) {
    params.emplace_back(std::string(frame::trimSpace(day)));
    sql += " WHERE epoch_day = $1::date";
  }
  params.emplace_back(limit);
  sql += fmt::format(" ORDER BY {} LIMIT ${}", order, params.size());
  auto conn = pool.acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto rows = conn->query(ctx, sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<T> out;
  out.reserve(rows->size());
  // One row that cannot be scanned fails the whole listing, so a caller never gets a partial list
  // that looks complete.
  for (auto row : *rows) {
    auto v = scan(row);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// Inserts the epoch or overwrites the row of the same day and pool. created_at is missing from the
// update list, so a repeated run keeps the time of the first insert and moves only updated_at.
// There is no guard for settled rows here, unlike for payout intents. StoreRewardResult runs this
// on the day's transaction.
template <typename Conn>
platform::Status upsertRewardEpoch(Conn& conn, const platform::Context& ctx, const RewardEpoch& e) {
  std::string id(frame::trimSpace(e.RewardEpochID));
  if (id.empty()) id = rewardEpochID(e.EpochDay, e.PoolType);
  // An absent, zero or negative time is stored as NULL, since to_timestamp of NULL is NULL.
  // Otherwise a 0 would read as finalized in 1970.
  std::optional<int64_t> finalized;
  if (e.FinalizedAt && *e.FinalizedAt > 0) finalized = e.FinalizedAt;
  auto st = conn.exec(
      ctx,
      "INSERT INTO storage_lease_reward_epochs (epoch_day, pool_type, reward_epoch_id, status, "
      "eligibility_status,"
      " billing_source, settings_revision, settings_hash, billable_block_days, storage_lease_block_day_units,"
      " total_pool_units, relay_pool_units, storage_pool_units, relay_participant_count,"
      " storage_participant_count, payout_intent_count, finalized_at, created_at, updated_at)"
      " VALUES ($1::date, $2, $3, $4, $5, $6, $7, $8, $9::numeric, $10::numeric, $11::numeric, $12::numeric,"
      " $13::numeric, $14, $15, $16, to_timestamp($17::bigint), to_timestamp($18::bigint),"
      " to_timestamp($19::bigint))"
      " ON CONFLICT (epoch_day, pool_type) DO UPDATE SET reward_epoch_id = EXCLUDED.reward_epoch_id,"
      " status = EXCLUDED.status, eligibility_status = EXCLUDED.eligibility_status,"
      " billing_source = EXCLUDED.billing_source, settings_revision = EXCLUDED.settings_revision,"
      " settings_hash = EXCLUDED.settings_hash, billable_block_days = EXCLUDED.billable_block_days,"
      " storage_lease_block_day_units = EXCLUDED.storage_lease_block_day_units,"
      " total_pool_units = EXCLUDED.total_pool_units, relay_pool_units = EXCLUDED.relay_pool_units,"
      " storage_pool_units = EXCLUDED.storage_pool_units,"
      " relay_participant_count = EXCLUDED.relay_participant_count,"
      " storage_participant_count = EXCLUDED.storage_participant_count,"
      " payout_intent_count = EXCLUDED.payout_intent_count, finalized_at = EXCLUDED.finalized_at,"
      " updated_at = EXCLUDED.updated_at",
      {e.EpochDay, e.PoolType, id, e.Status, nullIfEmpty(e.EligibilityStatus), e.BillingSource,
       e.SettingsRevision, nullIfEmpty(e.SettingsHash), frame::normalizeIntegerString(e.BillableBlockDays),
       frame::normalizeIntegerString(e.StorageLeaseBlockDayUnits),
       frame::normalizeIntegerString(e.TotalPoolUnits), frame::normalizeIntegerString(e.RelayPoolUnits),
       frame::normalizeIntegerString(e.StoragePoolUnits), e.RelayParticipantCount, e.StorageParticipantCount,
       e.PayoutIntentCount, finalized, nonzeroUnix(e.CreatedAt), nonzeroUnix(e.UpdatedAt)});
  if (!st) return std::unexpected(std::move(st.error()).wrap("reward epoch " + id));
  return {};
}

// keepSettled: a row already paid is left as it is (a new finalizing run).
template <typename Conn>
platform::Status upsertPayoutIntent(Conn& conn, const platform::Context& ctx, const PayoutIntent& raw,
                                    bool keepSettled) {
  // The row is written from the normalized copy, and the id in the error text comes from it too.
  // On a conflict the update list leaves out intent_id, node_type, node_wallet_id and created_at,
  // so those stay as first inserted for that day, pool and node.
  const PayoutIntent p = normalizePayoutIntent(raw);
  std::string sql =
      "INSERT INTO storage_lease_payout_intents (intent_id, epoch_day, pool_type, node_id, node_type,"
      " node_wallet_id, amount_units, score_ppm, status, settlement_status, settlement_reference, error_code,"
      " error_message, created_at, updated_at) VALUES ($1, $2::date, $3, $4, $5, $6, $7::numeric, $8, $9, "
      "$10,"
      " $11, $12, $13, to_timestamp($14::bigint), to_timestamp($15::bigint))"
      " ON CONFLICT (epoch_day, pool_type, node_id) DO UPDATE SET amount_units = EXCLUDED.amount_units,"
      " score_ppm = EXCLUDED.score_ppm, status = EXCLUDED.status, settlement_status = "
      "EXCLUDED.settlement_status,"
      " settlement_reference = EXCLUDED.settlement_reference, error_code = EXCLUDED.error_code,"
      " error_message = EXCLUDED.error_message, updated_at = EXCLUDED.updated_at";
  // Any one of the three signs marks the row as paid: a row with status 'pending' but a settlement
  // reference of 'abc' is kept. When the condition fails, PostgreSQL skips the update without an
  // error, so the call still succeeds and success does not mean that the row changed. The columns
  // carry the table name because a bare name would be ambiguous with EXCLUDED.
  if (keepSettled) {
    sql +=
        " WHERE storage_lease_payout_intents.status <> 'settled'"
        " AND storage_lease_payout_intents.settlement_status <> 'settled'"
        " AND btrim(COALESCE(storage_lease_payout_intents.settlement_reference, '')) = ''";
  }
  auto st = conn.exec(ctx, sql,
                      {p.IntentID, p.EpochDay, p.PoolType, p.NodeID, p.NodeType, p.NodeWalletID,
                       frame::normalizeIntegerString(p.AmountUnits), p.ScorePPM, p.Status, p.SettlementStatus,
                       nullIfEmpty(p.SettlementReference), nullIfEmpty(p.ErrorCode),
                       nullIfEmpty(p.ErrorMessage), nonzeroUnix(p.CreatedAt), nonzeroUnix(p.UpdatedAt)});
  if (!st) return std::unexpected(std::move(st.error()).wrap("payout intent " + p.IntentID));
  return {};
}

}  // namespace

Result<std::vector<AvailabilityEpoch>> SQLAvailabilityRewardStore::ListAvailabilityEpochs(
    const platform::Context& ctx, std::string_view day) {
  return listDay<AvailabilityEpoch>(*pool_, ctx, kAvailabilityColumns, "network_availability_epochs",
                                    "epoch_day DESC, node_type ASC, node_id ASC", kAvailabilityListLimit, day,
                                    scanAvailabilityEpoch);
}

// Writes one node's day, replacing the earlier row for the same day and node. node_type,
// node_wallet_id and created_at keep their first values on a conflict. Only ScorePPM is stored,
// and AvailabilityScorePPM is filled from it again on reading.
platform::Status SQLAvailabilityRewardStore::UpsertAvailabilityEpoch(const platform::Context& ctx,
                                                                    const AvailabilityEpoch& e) {
  // A time of zero or less counts as not finalized and is stored as NULL.
  std::optional<int64_t> finalized;
  if (e.FinalizedAt && *e.FinalizedAt > 0) finalized = e.FinalizedAt;
  auto conn = pool_->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto st = conn->exec(
      ctx,
      "INSERT INTO network_availability_epochs (epoch_day, node_id, node_type, node_wallet_id, status,"
      " heartbeat_count, uptime_seconds, degraded_seconds, downtime_seconds, score_ppm,"
      " expected_interval_seconds, max_gap_seconds, source, finalized_at, created_at, updated_at)"
      " VALUES ($1::date, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, to_timestamp($14::bigint),"
      " to_timestamp($15::bigint), to_timestamp($16::bigint))"
      " ON CONFLICT (epoch_day, node_id) DO UPDATE SET status = EXCLUDED.status,"
      " heartbeat_count = EXCLUDED.heartbeat_count, uptime_seconds = EXCLUDED.uptime_seconds,"
      " degraded_seconds = EXCLUDED.degraded_seconds, downtime_seconds = EXCLUDED.downtime_seconds,"
      " score_ppm = EXCLUDED.score_ppm, expected_interval_seconds = EXCLUDED.expected_interval_seconds,"
      " max_gap_seconds = EXCLUDED.max_gap_seconds, source = EXCLUDED.source,"
      " finalized_at = EXCLUDED.finalized_at, updated_at = EXCLUDED.updated_at",
      {e.EpochDay, e.NodeID, e.NodeType, e.NodeWalletID, e.Status, e.HeartbeatCount, e.UptimeSeconds,
       e.DegradedSeconds, e.DowntimeSeconds, e.ScorePPM, e.ExpectedIntervalSeconds, e.MaxGapSeconds, e.Source,
       finalized, nonzeroUnix(e.CreatedAt), nonzeroUnix(e.UpdatedAt)});
  if (!st) return std::unexpected(std::move(st.error()).wrap("availability epoch " + e.NodeID));
  return {};
}

Result<std::vector<PayoutIntent>> SQLAvailabilityRewardStore::ListPayoutIntents(const platform::Context& ctx,
                                                                                std::string_view day) {
  return listDay<PayoutIntent>(*pool_, ctx, kPayoutIntentColumns, "storage_lease_payout_intents",
                               "epoch_day DESC, pool_type ASC, node_id ASC", kPayoutIntentListLimit, day,
                               scanPayoutIntent);
}

// Reads the epochs and the intents with the same day filter and joins them in memory. A blank day
// lists across days, which is why the match below compares the day as well as the pool. Intents
// without a listed epoch are dropped.
Result<std::vector<RewardEpoch>> SQLAvailabilityRewardStore::ListRewardEpochs(const platform::Context& ctx,
                                                                              std::string_view day) {
  auto epochs =
      listDay<RewardEpoch>(*pool_, ctx, kRewardEpochColumns, "storage_lease_reward_epochs",
                           "epoch_day DESC, pool_type ASC", kRewardEpochListLimit, day, scanRewardEpoch);
  if (!epochs) return epochs;
  auto intents = ListPayoutIntents(ctx, day);
  if (!intents) return std::unexpected(std::move(intents.error()));
  for (auto& e : *epochs) {
    for (const auto& p : *intents) {
      if (p.EpochDay == e.EpochDay && p.PoolType == e.PoolType) e.Payouts.push_back(p);
    }
    // Replaces the stored count with the number of payouts attached above, so the count and the
    // list in one record agree.
    e.PayoutIntentCount = static_cast<int64_t>(e.Payouts.size());
  }
  return epochs;
}

namespace {

// The day's hold: one transaction on a connection of its own that took the
// day's lock.
class sqlRewardDayHold final : public RewardDayHold {
 public:
  // Takes over the connection and the open transaction that already holds the day's lock. The
  // other methods run on tx_, so what they read and write belongs to one transaction and ends with
  // it.
  sqlRewardDayHold(std::unique_ptr<db::Conn> conn, db::Tx tx, std::string day)
      : conn_(std::move(conn)), tx_(std::move(tx)), day_(std::move(day)) {}

  const std::string& Day() const override { return day_; }

  // Collects what has been paid for the day, as intent id to amount, from the settlement ledger
  // and from intent rows that carry any sign of payment. These are the same three signs that guard
  // the upsert, so the two conditions must be changed together.
  Result<PaidRewardPayouts> Paid(const platform::Context& ctx) override {
    // The ledger's audit rows first: a payment whose intent row was never
    // marked (the process died in between) is paid all the same.
    auto rows =
        tx_.query(ctx,
                  "SELECT payout_intent_id, amount_units::text, 0 AS pref FROM reward_payout_settlements"
                  " WHERE epoch_day = $1::date"
                  " UNION ALL SELECT intent_id, amount_units::text, 1 FROM storage_lease_payout_intents"
                  " WHERE epoch_day = $1::date AND (status = 'settled' OR settlement_status = 'settled'"
                  " OR btrim(COALESCE(settlement_reference, '')) <> '') ORDER BY 3",
                  {day_});
    if (!rows) return std::unexpected(std::move(rows.error()).wrap("paid reward payouts"));
    PaidRewardPayouts out;
    // UNION ALL can return the same intent twice, once from each table. Sorting by the third
    // column puts the ledger's rows (0) ahead of the intent rows (1), so the ledger's amount is
    // offered first for an id. The ids are trimmed so that both sources give the same key.
    for (auto r : *rows)
      out.emplace(std::string(frame::trimSpace(r.text(0))), frame::normalizeIntegerString(r.text(1)));
    return out;
  }

  // Gives the stored total of each pool for the held day, keyed by pool type. A day with no reward
  // epochs yet gives an empty map, not an error.
  Result<std::map<std::string, std::string>> PoolUnits(const platform::Context& ctx) override {
    auto rows = tx_.query(ctx,
                          "SELECT pool_type, total_pool_units::text FROM storage_lease_reward_epochs"
                          " WHERE epoch_day = $1::date",
                          {day_});
    if (!rows) return std::unexpected(std::move(rows.error()).wrap("reward pool units"));
    std::map<std::string, std::string> out;
    for (auto r : *rows) out[std::string(r.text(0))] = frame::normalizeIntegerString(r.text(1));
    return out;
  }

  // Stores a day's computed split in four steps: the epochs, the intents, the zeroing of shares
  // that are no longer given, then a read of what the table now holds. The zeroing needs the
  // complete list of ids to keep, so it has to follow the intents. An error at any step returns at
  // once with the transaction uncommitted, and the caller must then not call Commit.
  Result<std::vector<PayoutIntent>> StoreRewardResult(const platform::Context& ctx,
                                                      const std::vector<RewardEpoch>& epochs,
                                                      const std::vector<PayoutIntent>& intents,
                                                      const PaidRewardPayouts& paid) override {
    for (const auto& e : epochs) {
      if (auto st = upsertRewardEpoch(tx_, ctx, e); !st) return std::unexpected(std::move(st.error()));
    }
    // Ids the zeroing below must leave alone. With new shares A and B, a paid C and an unpaid D of
    // 40 units in the table, kept is A, B, C and only D drops to 0. If the list is empty, ANY
    // matches nothing and every unpaid share of the day is zeroed, which is the case of a split
    // that gives nothing.
    std::vector<std::string> kept;
    for (const auto& p : intents) {
      if (auto st = upsertPayoutIntent(tx_, ctx, p, true); !st) return std::unexpected(std::move(st.error()));
      // The id is taken after normalization because that is the form the upsert wrote. The raw id
      // could differ, and the fresh row would then be zeroed.
      kept.push_back(normalizePayoutIntent(p).IntentID);
    }
    // Needed for payments known only from the ledger: their intent row still looks unpaid, so the
    // status tests in the UPDATE would not protect it.
    for (const auto& [key, amount] : paid) kept.push_back(key);
    // An unpaid share the new split no longer gives (a node dropped out, or
    // the pool is spent) must not stay payable beside the new shares.
    auto zeroed =
        tx_.exec(ctx,
                 "UPDATE storage_lease_payout_intents SET amount_units = 0, updated_at = now()"
                 " WHERE epoch_day = $1::date AND amount_units <> 0 AND status <> 'settled'"
                 " AND settlement_status <> 'settled' AND btrim(COALESCE(settlement_reference, '')) = ''"
                 " AND NOT (intent_id = ANY($2::text[]))",
                 {day_, db::textArray(kept)});
    if (!zeroed) return std::unexpected(std::move(zeroed.error()).wrap("stale payout intents"));
    // Returns the stored rows and not the input, since they can differ: a settled row kept its old
    // amount and a dropped share is now 0. There is no LIMIT, so the whole day comes back. COLLATE
    // "C" sorts node ids by bytes, which gives the same order whatever the database's locale.
    auto rows = tx_.query(ctx,
                          fmt::format("SELECT {} FROM storage_lease_payout_intents WHERE epoch_day = $1::date"
                                      " ORDER BY pool_type ASC, node_id COLLATE \"C\" ASC",
                                      kPayoutIntentColumns),
                          {day_});
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<PayoutIntent> stored;
    for (auto row : *rows) {
      auto p = scanPayoutIntent(row);
      if (!p) return std::unexpected(std::move(p.error()));
      stored.push_back(std::move(*p));
    }
    return stored;
  }

  // Makes the day's writes visible to other sessions and ends the transaction, which also frees
  // the day's lock. It is the last call on a hold, as the other methods need the transaction open.
  platform::Status Commit(const platform::Context& ctx) override {
    if (auto st = tx_.commit(ctx); !st)
      return std::unexpected(std::move(st.error()).wrap("reward day commit"));
    return {};
  }

 private:
  // Declared before tx_ on purpose to be kept that way: members are destroyed in reverse order, so
  // the transaction goes before the connection it was begun on.
  std::unique_ptr<db::Conn> conn_;
  db::Tx tx_;
  std::string day_;
};

}  // namespace

// Opens the hold in a fixed order: connection, transaction, lock, and only then the object whose
// methods read and write. Since the lock comes before any read, the paid amounts and pool units
// are looked up with the day already held. A failure at any step returns the error and no hold.
Result<std::unique_ptr<RewardDayHold>> SQLAvailabilityRewardStore::HoldRewardDay(const platform::Context& ctx,
                                                                                 std::string_view day) {
  auto conn = pool_->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The connection moves to the heap before the transaction begins, so its address stays the same
  // when ownership passes to the hold.
  auto owned = std::make_unique<db::Conn>(std::move(*conn));
  auto tx = owned->begin(ctx);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The trimmed day serves both as part of the lock key and as the parameter of the hold's
  // queries. The key is built from the text and not from a date, so callers must spell a day the
  // same way, such as 2024-01-05, to meet on the same lock.
  const std::string theDay(frame::trimSpace(day));
  if (auto st = db::advisory_xact_lock(ctx, *tx, db::AdvisoryKey("storage_lease_reward_day:" + theDay)); !st)
    return std::unexpected(std::move(st.error()).wrap("hold reward day " + theDay));
  return std::unique_ptr<RewardDayHold>(new sqlRewardDayHold(std::move(owned), std::move(*tx), theDay));
}

// Records the outcome of one payout as a single statement on a pool connection, outside any hold.
// The incoming status decides the guard: "failed" turns it on, so a settled row stays as it is,
// while "settled" turns it off, so a payment can be recorded over any earlier state. A write the
// guard skips also returns success.
platform::Status SQLAvailabilityRewardStore::UpsertPayoutIntent(const platform::Context& ctx,
                                                                const PayoutIntent& intent) {
  auto conn = pool_->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // A failed outcome never overwrites a row another run already settled.
  return upsertPayoutIntent(*conn, ctx, intent, intent.Status != "settled");
}

}  // namespace meshd::availability
