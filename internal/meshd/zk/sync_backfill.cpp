/*
 * Replays existing ZK rows into the relay sync log and closes each replay with a marker event.
 * Both entry points hand a gate table, a marker and a list of steps to one runner, which looks for
 * the marker first and then runs the steps and appends the marker in a single transaction. The
 * steps read their keys or rows in a fixed order and append through the row event functions.
 * Failures inside that transaction are logged and not returned, so callers cannot tell from the
 * call whether a replay took place.
 */
#include "meshd/zk/sync_backfill.h"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "meshd/frame/canonical.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/tables.h"
#include "meshd/replication/replication.h"
#include "meshd/zk/sql_text.h"
#include "meshd/zk/sync_events.h"
#include "platform/log/log.h"

namespace meshd::zk {

namespace {

namespace db = platform::db;
using platform::Status;

// The id comes from the configured base URL and is part of the marker payload, so a relay that
// gets another peer id also gets another marker id and replays its rows again.
std::string backfillPeerID() {
  return frame::stableRelayPeerID(frame::configuredRelayBaseURL());
}

// The key list of one step, read in full before any append.
platform::Result<std::vector<std::string>> backfillKeys(const platform::Context& ctx, db::Tx& tx,
                                                        std::string_view sql) {
  auto rows = tx.query(ctx, sql);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> keys;
  keys.reserve(static_cast<size_t>(rows->size()));
  for (auto r : *rows) keys.emplace_back(r.text(0));
  return keys;
}

// A table that does not exist counts as success with nothing appended, so a replay can pass over
// it. The first failing append ends the loop and its error goes back to the caller.
Status appendEach(const platform::Context& ctx, db::Tx& tx, std::string_view table, std::string_view sql,
                  const std::function<Status(const std::string&)>& append) {
  if (!replication::relaySyncTableExistsTx(ctx, tx, table)) return {};
  auto keys = backfillKeys(ctx, tx, sql);
  if (!keys) return std::unexpected(std::move(keys.error()));
  for (const auto& key : *keys)
    if (auto st = append(key); !st) return st;
  return {};
}

// Describes the closing event of a replay. The prefix goes into the marker's id, while the entity
// type is only stored with the event.
struct backfillMarker {
  std::string_view eventType;
  std::string_view prefix;
  std::string_view entityType;
  bool versioned;
};
constexpr backfillMarker kZKMarker{"ZK_BACKFILL_COMPLETE", "zk_backfill", "zk_backfill", false};
constexpr backfillMarker kSubscriptionMarker{"ZK_SUBSCRIPTION_BACKFILL_COMPLETE", "zk_subscription_backfill",
                                             "zk_subscription_backfill", true};

// The marker id is derived from this payload, so a changed, added or dropped field yields an id
// that no log holds yet, and the replay would run once more on relays that had finished it.
Json markerPayload(const backfillMarker& m, const std::string& peerID) {
  Json p = Json::obj({{"source", "zk"}, {"event_type", std::string(m.eventType)}, {"peer_id", peerID}});
  if (m.versioned) p["projection_version"] = int64_t{2};
  return p;
}

// One part of a replay, with the text logged when it fails. The steps of a replay share one
// transaction.
struct backfillStep {
  const char* failure;
  Status (*run)(const platform::Context&, db::Tx&);
};

struct backfillMessages {
  const char* begin;
  const char* marker;
  const char* commit;
};

// Returns quietly when there is no pool, a needed table is missing, or the marker is already
// there. Otherwise it does all the work in one transaction, so the log gains the replayed events
// together with the marker or not at all.
void runBackfill(frame::App& app, const platform::Context& ctx, std::string_view gateTable,
                 const backfillMarker& m, const std::vector<backfillStep>& steps,
                 const backfillMessages& msg) {
  db::Pool* pool = app.hotPool();
  if (!pool) return;
  if (!frame::explorerTableExists(app, ctx, "relay_sync_events") ||
      !frame::explorerTableExists(app, ctx, gateTable))
    return;
  const std::string peerID = backfillPeerID();
  const Json payload = markerPayload(m, peerID);
  auto markerID = frame::stablePayloadID(m.prefix, payload);
  if (!markerID) return;
  auto conn = pool->acquire(ctx);
  if (!conn) return;
  auto done = conn->query(ctx, "SELECT 1 FROM relay_sync_events WHERE event_id = $1", {*markerID});
  // A failed lookup is treated like a marker that was found: without knowing whether the replay is
  // done, nothing is appended, and a later call can try again.
  if (!done || !done->empty()) return;
  // Declared after conn, so on every return the transaction is destroyed before the connection it
  // runs on.
  auto tx = conn->begin(ctx);
  if (!tx) {
    platform::log::warn(msg.begin, {{"error", tx.error()}});
    return;
  }
  for (const auto& step : steps) {
    // Returning here skips both marker and commit, so the next call finds no marker and starts
    // again from the first step.
    if (auto st = step.run(ctx, *tx); !st) {
      platform::log::warn(step.failure, {{"error", st.error()}});
      return;
    }
  }
  // The marker goes in last and in the same transaction as the steps; committed on its own
  // beforehand, it would block the replay of rows whose events were never written.
  if (auto st = replication::appendRelaySyncEventTx(ctx, *tx, *markerID, m.eventType, payload, m.entityType,
                                                    peerID, "");
      !st) {
    platform::log::warn(msg.marker, {{"error", st.error()}});
    return;
  }
  if (auto st = tx->commit(ctx); !st) platform::log::warn(msg.commit, {{"error", st.error()}});
}

}  // namespace

Status appendZKCouponBackfillEvents(const platform::Context& ctx, db::Tx& tx) {
  return appendEach(ctx, tx, "zk_coupons", "SELECT id FROM zk_coupons ORDER BY id COLLATE \"C\"",
                    [&](const std::string& id) { return appendZKCouponSyncEvent(ctx, tx, id); });
}

// The hash is read as hex text because the append function takes it in that form, while the
// ordering uses the stored column.
Status appendZKPaymentBackfillEvents(const platform::Context& ctx, db::Tx& tx) {
  return appendEach(ctx, tx, "zk_payments", "SELECT encode(tx_hash, 'hex') FROM zk_payments ORDER BY tx_hash",
                    [&](const std::string& hash) { return appendZKPaymentSyncEvent(ctx, tx, hash); });
}

// Events follow the billing day, and the id settles the order within a day. The "C" collation
// compares bytes, so the order does not depend on the database locale.
Status appendZKBillingEventBackfillEvents(const platform::Context& ctx, db::Tx& tx) {
  return appendEach(
      ctx, tx, "zk_billing_events",
      "SELECT billing_event_id FROM zk_billing_events ORDER BY billing_day, billing_event_id COLLATE \"C\"",
      [&](const std::string& id) { return appendZKBillingEventSyncEventTx(ctx, tx, id); });
}

Status appendZKCouponLedgerBackfillEvents(const platform::Context& ctx, db::Tx& tx) {
  return appendEach(ctx, tx, "zk_coupon_ledger",
                    "SELECT ledger_id FROM zk_coupon_ledger ORDER BY created_at, ledger_id COLLATE \"C\"",
                    [&](const std::string& id) { return appendZKCouponLedgerSyncEventTx(ctx, tx, id); });
}

Status appendZKBlockBackfillEvents(const platform::Context& ctx, db::Tx& tx) {
  return appendEach(ctx, tx, "zk_blocks", "SELECT block_id FROM zk_blocks ORDER BY block_id COLLATE \"C\"",
                    [&](const std::string& id) -> Status {
                      // Blocks have no append function of their own that reads the row, so the
                      // step joins the row reader and the generic append itself.
                      auto row = zkBlockSyncRow(ctx, tx, id);
                      if (!row) return std::unexpected(std::move(row.error()));
                      return appendZKRowSyncEventTx(ctx, tx, "ZK_BLOCK_UPSERT", "zk_block", "zk_block", id,
                                                    std::move(*row));
                    });
}

// Reads whole rows instead of keys, since a subscription is identified by two columns and its two
// presence values stay JSON integers, not texts. An unreadable integer fails the step before any
// event is appended.
Status appendZKSubscriptionBackfillEvents(const platform::Context& ctx, db::Tx& tx) {
  if (!replication::relaySyncTableExistsTx(ctx, tx, "zk_block_subscriptions")) return {};
  static const std::string sql = fmt::format(
      "SELECT block_id, zk_id, present_today, present_next, {}, {}, {} FROM zk_block_subscriptions"
      " ORDER BY block_id COLLATE \"C\", zk_id COLLATE \"C\"",
      sqlUTCText("last_signed_at"), sqlUTCText("sign_deadline_at"), sqlUTCText("created_at"));
  auto rows = tx.query(ctx, sql);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The rows are collected first and appended afterwards, as both use the same transaction.
  std::vector<std::pair<std::string, Json>> events;
  for (auto r : *rows) {
    auto today = r.get<int64_t>(2);
    auto next = r.get<int64_t>(3);
    if (!today) return std::unexpected(std::move(today.error()));
    if (!next) return std::unexpected(std::move(next.error()));
    const std::string block(r.text(0)), zk(r.text(1));
    // The entity id joins both keys: block "b1" and coupon "Cpn000000001" give "b1:Cpn000000001".
    events.emplace_back(block + ":" + zk, Json::obj({{"block_id", block},
                                                     {"zk_id", zk},
                                                     {"present_today", *today},
                                                     {"present_next", *next},
                                                     {"last_signed_at", std::string(r.text(4))},
                                                     {"sign_deadline_at", std::string(r.text(5))},
                                                     {"created_at", std::string(r.text(6))}}));
  }
  for (auto& [entity, row] : events)
    if (auto st = appendZKRowSyncEventTx(ctx, tx, "ZK_SUBSCRIPTION_UPSERT", "zk_subscription",
                                         "zk_subscription", entity, std::move(row));
        !st)
      return st;
  return {};
}

// Only the sync log and zk_coupons must exist for this replay to start; the tables of the other
// steps are checked by the steps themselves.
void ensureZKRelaySyncBackfill(frame::App& app, const platform::Context& ctx) {
  runBackfill(app, ctx, "zk_coupons", kZKMarker,
              {{"zk coupon relay sync backfill failed", appendZKCouponBackfillEvents},
               {"zk payment relay sync backfill failed", appendZKPaymentBackfillEvents},
               {"zk billing event relay sync backfill failed", appendZKBillingEventBackfillEvents},
               {"zk coupon ledger relay sync backfill failed", appendZKCouponLedgerBackfillEvents},
               {"zk block relay sync backfill failed", appendZKBlockBackfillEvents},
               {"zk subscription relay sync backfill failed", appendZKSubscriptionBackfillEvents}},
              {"zk relay sync backfill begin failed", "zk relay sync backfill marker failed",
               "zk relay sync backfill commit failed"});
}

// Runs the same step that ends the full replay, but under its own versioned marker, so it also
// runs on a relay whose full replay is already marked as done. Rows unchanged since then produce
// the same event ids.
void ensureZKSubscriptionRelaySyncBackfill(frame::App& app, const platform::Context& ctx) {
  runBackfill(app, ctx, "zk_block_subscriptions", kSubscriptionMarker,
              {{"zk subscription relay sync backfill failed", appendZKSubscriptionBackfillEvents}},
              {"zk subscription relay sync backfill begin failed",
               "zk subscription relay sync backfill marker failed",
               "zk subscription relay sync backfill commit failed"});
}

}  // namespace meshd::zk
