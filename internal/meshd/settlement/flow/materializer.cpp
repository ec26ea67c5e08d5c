// The read-settlement materializer: turns the fast path's settlement rows into
// fee transactions and transfer rows (ledger stage), then into settlement
// events (event stage). Processes share the rows through skip-locked claims
// with lock times; no lease.
#include <algorithm>
#include <chrono>

#include "meshd/frame/background_wait.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/tables.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/ledger/wallet_write_locks.h"
#include "meshd/nonces/issue/nonce_rows.h"
#include "meshd/nonces/issue/unpaid_sweep.h"
#include "meshd/settlement/flow/flow.h"
#include "meshd/settlement/flow/flow_internal.h"
#include "meshd/settlement/flow/materializer_settings.h"
#include "meshd/settlement/settlement.h"
#include "meshd/settlement/state.h"
#include "platform/crypto/digest.h"
#include "platform/db/tx.h"
#include "platform/log/log.h"

namespace meshd::settlement {

using namespace std::chrono_literals;
namespace db = platform::db;

// Runs a background worker that carries rows of relay_read_settlements through two stages. The
// ledger stage writes fee transactions and, where the table exists, transfers, then sets
// materialized_at; the event stage takes rows with that mark, persists a settlement event and sets
// event_materialized_at. Each stage claims a batch with a lock time in the row itself, so several
// processes can work side by side and an abandoned row becomes claimable again once its time
// passes. A failure is written to the row with a short delay before the next try. Interval, batch
// size, timeout and claim time come from the environment.
bool readSettlementMaterializerEnabled() {
  return frame::getenvClean("RELAY_READ_SETTLEMENT_MATERIALIZER_ENABLED") != "0";
}

// The pause between cycles has a floor of 25 ms, so a setting of 0 or 10 ms cannot turn the worker
// into a busy loop.
frame::Duration readSettlementMaterializerInterval() {
  return std::max<frame::Duration>(frame::envDuration("RELAY_SETTLEMENT_MATERIALIZER_IDLE", 100ms), 25ms);
}

frame::Duration readSettlementMaterializerTimeout() {
  return frame::envDuration("RELAY_SETTLEMENT_MATERIALIZER_TIMEOUT", 3s);
}

// The size is held between 1 and 1000: a setting of 0 becomes 1 and 5000 becomes 1000. Both stages
// use it as their LIMIT.
int64_t readSettlementMaterializerLimit() {
  return std::clamp<int64_t>(frame::envInt("RELAY_SETTLEMENT_MATERIALIZER_BATCH", 100), 1, 1000);
}

// Tells how long a claim keeps other workers off a row, at least one second. It should exceed the
// cycle timeout, as the defaults of 30 s and 3 s do; otherwise a row could be claimed again while
// its first worker is still busy with it.
frame::Duration readSettlementMaterializerClaimTTL() {
  return std::max<frame::Duration>(frame::envDuration("RELAY_SETTLEMENT_MATERIALIZER_CLAIM_TTL", 30s), 1s);
}

// The claim statements multiply this number by a one millisecond interval, so 30 s is passed as
// 30000.
int64_t readSettlementMaterializerClaimMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(readSettlementMaterializerClaimTTL()).count();
}

namespace {

constexpr size_t kErrorTextLimit = 2000;

// FOR UPDATE SKIP LOCKED lets concurrent claimers pass over each other's rows instead of waiting.
// The row locks end with the statement, so materialize_locked_until carries the claim from then
// on. Attempts are counted at claim time, which includes tries that never finish. The last column
// is the row's age in microseconds, 1500000 for 1.5 s, held at 0 if created_at lies ahead of now.
// readClaimedRow reads the columns by position, so the order must stay in step.
constexpr std::string_view kClaimRowsSQL =
    "WITH picked AS ("
    " SELECT id FROM relay_read_settlements WHERE materialized_at IS NULL"
    " AND (materialize_locked_until IS NULL OR materialize_locked_until < now())"
    " ORDER BY id LIMIT $1 FOR UPDATE SKIP LOCKED"
    ") UPDATE relay_read_settlements s SET materialize_attempts = s.materialize_attempts + 1,"
    " materialize_locked_until = now() + $2::bigint * interval '1 millisecond', materialize_error = NULL"
    " FROM picked WHERE s.id = picked.id"
    " RETURNING s.id, s.nonce_id, s.wallet_id, s.server_wallet_id, s.relay_wallet_id, s.server_amount_units,"
    " s.relay_amount_units, s.created_micro, encode(COALESCE(s.server_tx_hash, ''::bytea), 'hex'),"
    " encode(COALESCE(s.relay_tx_hash, ''::bytea), 'hex'), encode(COALESCE(s.sign_hash, ''::bytea), 'hex'),"
    " encode(COALESCE(s.sign_relay_hash, ''::bytea), 'hex'),"
    " GREATEST(0, floor(extract(epoch FROM (now() - s.created_at)) * 1000000))::bigint";

std::string cut(std::string_view s) {
  return ledger::cutUTF8Bytes(s, kErrorTextLimit);
}

// Undecodable text gives empty bytes, the same as a NULL hash, which the claim query turns into
// empty text.
Bytes hexBytes(std::string_view text) {
  auto b = platform::crypto::hexDecode(text);
  return b ? *b : Bytes();
}

// Reads the columns in the order of the RETURNING list in kClaimRowsSQL. The numeric columns must
// be readable, or there is no row at all; a default of 0 would pass for a real id or amount.
std::optional<readSettlementMaterializerRow> readClaimedRow(const db::Row& r) {
  if (r.columns() < 13) return std::nullopt;
  auto id = r.get<int64_t>(0);
  auto server = r.get<int64_t>(5), relay = r.get<int64_t>(6), created = r.get<int64_t>(7),
       lag = r.get<int64_t>(12);
  if (!id || !server || !relay || !created || !lag) return std::nullopt;
  readSettlementMaterializerRow row;
  row.ID = *id;
  row.NonceID = std::string(r.text(1));
  row.WalletID = std::string(r.text(2));
  row.ServerWalletID = std::string(r.text(3));
  row.RelayWalletID = std::string(r.text(4));
  row.ServerAmount = *server;
  row.RelayAmount = *relay;
  row.CreatedMicro = *created;
  row.ServerTxHash = hexBytes(r.text(8));
  row.RelayTxHash = hexBytes(r.text(9));
  row.SignHash = hexBytes(r.text(10));
  row.SignRelayHash = hexBytes(r.text(11));
  row.LagMicros = *lag;
  return row;
}

// Stores the shortened error and replaces the claim's lock time with one second from now, so a
// failed row is retried soon rather than after the full claim time. If this update cannot run, the
// row simply waits until its claim expires. A column other than "event" selects the ledger stage.
void markFailed(frame::App& app, const platform::Context& ctx, std::string_view column, int64_t id,
                std::string_view error) {
  auto conn = app.bgPoolOrHot()->acquire(ctx);
  if (!conn) return;
  // Only two fixed column pairs; the names never come from outside.
  const std::string sql = column == "event"
                              ? "UPDATE relay_read_settlements SET event_error = $2, event_locked_until = "
                                "now() + interval '1 second'"
                                " WHERE id = $1"
                              : "UPDATE relay_read_settlements SET materialize_error = $2,"
                                " materialize_locked_until = now() + interval '1 second' WHERE id = $1";
  (void)conn->exec(ctx, sql, {id, cut(error)});
}

// Writes one row's ledger entries in a transaction, then marks the row done in a separate
// statement. If the process stops between the two, the row is claimed again and the writes are
// repeated, so the inserts used here must tolerate entries that already exist.
platform::Status materializeReadSettlement(frame::App& app, const platform::Context& ctx,
                                           const readSettlementMaterializerRow& row) {
  auto* pool = app.bgPoolOrHot();
  const bool transfers = frame::explorerTableExists(app, ctx, "wallet_ledger_transfers");
  {
    auto conn = pool->acquire(ctx);
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto tx = db::Tx::begin(ctx, *conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // The fee rows move the wallets' histories: under their write locks, as
    // every writer outside the certified engine, so that a certified attempt
    // holding them does not lose its history rows to this one.
    const db::Statement locks =
        ledger::walletWriteXactLocksStatement({row.WalletID, row.ServerWalletID, row.RelayWalletID});
    if (auto st = tx->query(ctx, locks.sql, locks.params); !st) return std::unexpected(std::move(st.error()));
    // The members are references into row, which outlives the loop, so no hash or wallet id is
    // copied.
    struct leg {
      const Bytes& txHash;
      const std::string& receiver;
      int64_t amount;
      const Bytes& signHash;
      const char* side;
    };
    for (const leg& l :
         {leg{row.ServerTxHash, row.ServerWalletID, row.ServerAmount, row.SignHash, ":server"},
          leg{row.RelayTxHash, row.RelayWalletID, row.RelayAmount, row.SignRelayHash, ":relay"}}) {
      // A leg with no transaction hash or no positive amount writes no fee row. With a server
      // amount of 900 and a relay amount of 0, just the server leg is written.
      if (l.txHash.empty() || l.amount <= 0) continue;
      // Where no signature hash was recorded, a synthetic one is made from the nonce id and the
      // side. The suffix keeps the two legs apart: nonce n1 uses "n1:server" and "n1:relay".
      const Bytes signature =
          l.signHash.empty() ? ledger::ledgerSyntheticSignature(row.NonceID + l.side) : l.signHash;
      if (auto st = nonces::insertWalletFeeTx(ctx, *tx, l.txHash, row.WalletID, l.receiver, l.amount,
                                              signature, row.CreatedMicro);
          !st)
        return st;
    }
    // Transfers go into the same transaction as the fee rows, so an error here leaves neither
    // committed.
    if (transfers)
      if (auto st = materializeReadSettlementTransfers(ctx, *tx, row); !st) return st;
    if (auto st = tx->commit(ctx); !st) return st;
  }
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Setting materialized_at is what takes the row out of the ledger stage's claim query and opens
  // it to the event stage.
  auto done =
      conn->exec(ctx,
                 "UPDATE relay_read_settlements SET materialized_at = now(), materialize_locked_until = NULL,"
                 " materialize_error = NULL WHERE id = $1",
                 {row.ID});
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Claims a batch, then works through it row by row. The claim's connection lives in its own scope,
// so it is not held while materializeReadSettlement acquires its own.
void runReadSettlementRowsMaterializer(frame::App& app, const platform::Context& ctx) {
  db::Rows rows;
  {
    auto conn = app.bgPoolOrHot()->acquire(ctx);
    if (!conn) return;
    auto claimed = conn->query(ctx, kClaimRowsSQL,
                               {readSettlementMaterializerLimit(), readSettlementMaterializerClaimMillis()});
    if (!claimed) return;
    rows = std::move(*claimed);
  }
  auto& lag = app.settlement->materializerLagMicros;
  // Nothing could be claimed, so the lag is reset; otherwise it would keep showing the age of the
  // last row handled.
  if (rows.empty()) {
    lag.store(0, std::memory_order_relaxed);
    return;
  }
  std::vector<readSettlementMaterializerRow> claimed;
  for (auto r : rows)
    if (auto row = readClaimedRow(r)) claimed.push_back(std::move(*row));
  // PostgreSQL does not promise that UPDATE ... RETURNING follows the order of the picking query,
  // so the rows are sorted here to handle lower ids first.
  std::sort(claimed.begin(), claimed.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  for (const auto& row : claimed) {
    lag.store(row.LagMicros, std::memory_order_relaxed);
    // A failed row is marked and the loop goes on, so one bad row does not hold up the rest of the
    // batch.
    if (auto st = materializeReadSettlement(app, ctx, row); !st) {
      markFailed(app, ctx, "ledger", row.ID, st.error().message());
      platform::log::warn("read settlement materialize failed", {{"id", row.ID}, {"error", st.error()}});
    }
  }
}

// Returns true only if the row was read and its event is still unmarked. A failed read or a
// missing row gives false, so the caller records no failure it could not confirm.
bool readSettlementEventStillPending(frame::App& app, const platform::Context& ctx, int64_t id) {
  auto conn = app.bgPoolOrHot()->acquire(ctx);
  if (!conn) return false;
  auto rows = conn->query(
      ctx, "SELECT event_materialized_at IS NULL FROM relay_read_settlements WHERE id = $1", {id});
  if (!rows || rows->empty()) return false;
  return (*rows)[0].get<bool>(0).value_or(false);
}

// Claims rows whose ledger stage is done and turns each into a persisted event. It uses its own
// lock, attempt and error columns, so retries here leave the ledger stage's state untouched.
void runReadSettlementEventMaterializer(frame::App& app, const platform::Context& ctx) {
  db::Rows rows;
  {
    auto conn = app.bgPoolOrHot()->acquire(ctx);
    if (!conn) return;
    // The claiming UPDATE returns just ids and the outer SELECT fetches the data, which allows the
    // join and a dependable ORDER BY. The LEFT JOIN keeps a settlement whose wallet_nonce row is
    // gone.
    auto claimed = conn->query(
        ctx,
        std::string("WITH picked AS (SELECT id FROM relay_read_settlements WHERE materialized_at IS NOT NULL"
                    " AND event_materialized_at IS NULL AND (event_locked_until IS NULL OR "
                    "event_locked_until < now())"
                    " ORDER BY id LIMIT $1 FOR UPDATE SKIP LOCKED),"
                    " claimed AS (UPDATE relay_read_settlements s SET event_attempts = s.event_attempts + 1,"
                    " event_locked_until = now() + $2::bigint * interval '1 millisecond', event_error = NULL"
                    " FROM picked WHERE s.id = picked.id RETURNING s.id)"
                    " SELECT ") +
            std::string(kReadSettlementEventColumns) +
            " FROM claimed c JOIN relay_read_settlements s ON s.id = c.id"
            " LEFT JOIN wallet_nonce n ON n.nonce_id = s.nonce_id ORDER BY s.id",
        {readSettlementMaterializerLimit(), readSettlementMaterializerClaimMillis()});
    if (!claimed) return;
    rows = std::move(*claimed);
  }
  for (auto r : rows) {
    auto row = readSettlementEventRow(r);
    if (!row) continue;
    // A row without a portable proof is not published; it gets an error and becomes claimable
    // again after a second.
    if (!readSettlementEventHasPortableProof(*row)) {
      markFailed(app, ctx, "event", row->ID, "portable_proof_unavailable");
      continue;
    }
    // The event is persisted before the row is marked. A stop in between leads to the same event
    // being persisted again, so that call has to accept repeats.
    if (persistSettlementEventFullOnPool(app, ctx, app.bgPoolOrHot(), kReadNonceFastEvent, row->NonceID,
                                         readSettlementEventPayload(*row), "applied")) {
      if (auto conn = app.bgPoolOrHot()->acquire(ctx))
        (void)conn->exec(
            ctx,
            "UPDATE relay_read_settlements SET event_materialized_at = now(), event_locked_until = NULL,"
            " event_error = NULL WHERE id = $1",
            {row->ID});
    }
    // The row is read back instead of relying on the results above. This catches both a failed
    // persist and a failed mark, and it leaves the row alone if it has been marked done in the
    // meantime.
    if (readSettlementEventStillPending(app, ctx, row->ID))
      markFailed(app, ctx, "event", row->ID, "event_persist_failed");
  }
}

}  // namespace

// Runs one cycle. A single deadline covers the table check and both stages, so time spent on the
// ledger rows is taken from the events. The ledger stage goes first, which lets a row pass through
// both stages in the same cycle.
void runReadSettlementMaterializer(frame::App& app, const platform::Context& ctx) {
  const platform::Context cycle = ctx.with_timeout(readSettlementMaterializerTimeout());
  if (!app.bgPoolOrHot() || !app.settlement ||
      !frame::explorerTableExists(app, cycle, "relay_read_settlements"))
    return;
  runReadSettlementRowsMaterializer(app, cycle);
  runReadSettlementEventMaterializer(app, cycle);
}

// The enabled switch is read once, at start, while the interval is read again before each cycle.
// The worker holds app by reference, so app must outlive it.
void startReadSettlementMaterializer(frame::App& app) {
  if (!app.bgPoolOrHot() || !app.settlement || !readSettlementMaterializerEnabled()) return;
  app.startWorker("read settlement materializer", [&app](std::stop_token stop) {
    const platform::Context bg(stop);
    // Unpaid purchases past their window are looked at once a second.
    auto nextSweep = std::chrono::steady_clock::now();
    // The sleep comes first, so a stop request ends the loop before another cycle begins.
    while (frame::sleepUnlessStopped(stop, readSettlementMaterializerInterval())) {
      runReadSettlementMaterializer(app, bg);
      if (std::chrono::steady_clock::now() < nextSweep) continue;
      // The next time is set before the sweep runs, so a failing sweep is also retried no sooner
      // than a second later. The sweep has its own 10 s limit, apart from the cycle's timeout.
      nextSweep = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      if (auto swept = nonces::sweepUnpaidWalletNonces(app, bg.with_timeout(std::chrono::seconds(10)));
          !swept)
        platform::log::warn("unpaid nonce sweep failed", {{"error", swept.error().message()}});
    }
  });
}

}  // namespace meshd::settlement
