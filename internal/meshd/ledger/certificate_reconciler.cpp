#include "meshd/ledger/certificate_reconciler.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "meshd/frame/background_wait.h"
#include "meshd/frame/env.h"
#include "meshd/frame/tables.h"
#include "meshd/ledger/state.h"
#include "platform/db/tx.h"
#include "platform/log/log.h"

namespace meshd::ledger {

namespace {

namespace db = platform::db;
using namespace std::chrono_literals;

constexpr std::string_view kCanonical = "canonical_ledger_certificate_projection";

// The canonical chain: every distinct applied certificate at the highest
// height, then at each lower height those that the row above names as its
// previous certificate. The walk carries the digest kept with each row rather
// than the payload (jsonb text is canonical, so equal documents have equal
// digests) and steps through the height index; "chain" joins the payloads back.
// A segment's walk stops at height $1, the one below the lowest height new
// evidence arrived at.
std::string walkSQL(bool segment) {
  return fmt::format(
      "WITH RECURSIVE walk (ledger_height, certificate_hash, payload_md5, prev) AS ("
      " SELECT a.ledger_height, a.certificate_hash, a.payload_md5, a.payload->>'prev_ledger_hash'"
      " FROM ledger_applied_txs a WHERE a.ledger_height = (SELECT max(ledger_height) FROM ledger_applied_txs)"
      " UNION"
      " SELECT a.ledger_height, a.certificate_hash, a.payload_md5, a.payload->>'prev_ledger_hash'"
      " FROM walk w JOIN ledger_applied_txs a ON a.ledger_height = w.ledger_height - 1"
      " AND a.certificate_hash = w.prev{}),"
      " chain AS (SELECT DISTINCT ON (w.ledger_height, w.certificate_hash, w.payload_md5) w.ledger_height,"
      " w.certificate_hash, a.payload FROM walk w JOIN ledger_applied_txs a ON a.ledger_height ="
      " w.ledger_height AND a.certificate_hash = w.certificate_hash AND a.payload_md5 = w.payload_md5"
      " ORDER BY w.ledger_height, w.certificate_hash, w.payload_md5)",
      segment ? " WHERE w.ledger_height > $1::bigint" : "");
}

// The evidence over a chain table or CTE named by `chain`. The whole chain
// starts at its genesis link: the height-1 certificate names the height-0 row
// of the projection (the genesis certificate) as its previous one. A segment
// whose lowest height is $1 ends instead on its anchor: a row at that height
// whose projection row is the chain's own, which ties it to the rows below.
std::string evidenceSQL(std::string_view chain, bool segment = false) {
  return fmt::format(
      "SELECT COALESCE(max(c.ledger_height), 0), count(*), count(DISTINCT c.ledger_height),"
      " COALESCE(min(c.ledger_height), 0),"
      " count(*) FILTER (WHERE COALESCE(c.payload->>'certificate_hash', '') <> c.certificate_hash"
      " OR COALESCE(c.payload->>'ledger_height', '') <> c.ledger_height::text),"
      " count(*) FILTER (WHERE p.ledger_height IS NULL OR p.certificate_hash IS DISTINCT FROM "
      "c.certificate_hash"
      " OR p.payload IS DISTINCT FROM c.payload),"
      " count(*) FILTER (WHERE p.ledger_height IS NULL),"
      " {} FROM {} c LEFT JOIN ledger_certificates p ON p.ledger_height = c.ledger_height{}",
      segment ? "count(*) FILTER (WHERE c.ledger_height = $1::bigint"
                " AND p.certificate_hash = c.certificate_hash AND p.payload = c.payload)"
              : "count(*) FILTER (WHERE c.ledger_height = 1"
                " AND c.payload->>'prev_ledger_hash' = g.certificate_hash)",
      chain, segment ? "" : " LEFT JOIN ledger_certificates g ON g.ledger_height = 0");
}

// A segment from `low` to the tip that is one chain of sound rows, every one
// with its projection row, ending on a projection row equal to the chain's.
bool segmentProven(const ledgerCertificateProjectionEvidence& e, int64_t low) {
  return e.TipHeight >= low && e.ChainRows == e.TipHeight - low + 1 && e.ChainHeights == e.ChainRows &&
         e.FirstHeight == low && e.InvalidPayloadRows == 0 && e.MissingRows == 0 && e.ValidGenesisLinks == 1;
}

platform::Result<ledgerCertificateProjectionEvidence> evidenceFromRows(const db::Rows& rows) {
  if (rows.size() != 1 || rows.columns() != 8)
    return platform::fail(platform::ErrorCode::Database, "ledger certificate evidence: no row");
  int64_t v[8];
  for (int c = 0; c < 8; ++c) {
    auto n = rows[0].get<int64_t>(c);
    if (!n) return std::unexpected(std::move(n.error()));
    v[c] = *n;
  }
  return ledgerCertificateProjectionEvidence{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
}

constexpr std::string_view kDiffers =
    "(p.certificate_hash IS DISTINCT FROM c.certificate_hash OR p.payload IS DISTINCT FROM c.payload)";

platform::Status checkChain(const ledgerCertificateProjectionEvidence& e) {
  if (!(e.TipHeight == e.ChainRows && e.ChainRows == e.ChainHeights && e.FirstHeight == 1))
    return platform::fail(platform::ErrorCode::Conflict,
                          fmt::format("ledger certificate reconciliation blocked: non-unique chain (tip={} "
                                      "rows={} heights={} first={})",
                                      e.TipHeight, e.ChainRows, e.ChainHeights, e.FirstHeight));
  if (e.InvalidPayloadRows != 0 || e.MissingRows != 0 || e.ValidGenesisLinks != 1)
    return platform::fail(
        platform::ErrorCode::Conflict,
        fmt::format("ledger certificate reconciliation blocked: invalid evidence (payload={} "
                    "missing={} genesis={})",
                    e.InvalidPayloadRows, e.MissingRows, e.ValidGenesisLinks));
  return {};
}

platform::Error reconcileError(platform::Error e) {
  return std::move(e).wrap("ledger certificate reconciliation");
}

// Logs and rewrites every projection row that differs from the canonical
// table of this transaction, and fails when any still differs.
platform::Status repairFromCanonical(const platform::Context& ctx, db::Tx& tx) {
  // round_id is never empty in the projection: a chain payload without one keeps the old id.
  auto repaired = tx.exec_script(
      ctx, fmt::format(
               "INSERT INTO ledger_certificate_repair_log (ledger_height, old_certificate_hash,"
               " new_certificate_hash, old_payload_hash, new_payload_hash, reason)"
               " SELECT c.ledger_height, p.certificate_hash, c.certificate_hash, md5(p.payload::text),"
               " md5(c.payload::text), '{0}' FROM {1} c JOIN ledger_certificates p"
               " ON p.ledger_height = c.ledger_height WHERE {2}"
               " ON CONFLICT (ledger_height, new_certificate_hash, new_payload_hash) DO NOTHING;"
               " UPDATE ledger_certificates p SET certificate_hash = c.certificate_hash, payload = c.payload,"
               " round_id = COALESCE(NULLIF(c.payload->>'round_id', ''), p.round_id)"
               " FROM {1} c WHERE p.ledger_height = c.ledger_height AND {2};",
               kLedgerCertificateRepairReason, kCanonical, kDiffers));
  if (!repaired) return platform::fail(reconcileError(std::move(repaired.error())));
  auto left = tx.query(ctx, fmt::format("SELECT count(*) FROM {} c JOIN ledger_certificates p"
                                        " ON p.ledger_height = c.ledger_height WHERE {}",
                                        kCanonical, kDiffers));
  if (!left) return platform::fail(reconcileError(std::move(left.error())));
  auto remaining = (*left)[0].get<int64_t>(0);
  if (!remaining) return platform::fail(reconcileError(std::move(remaining.error())));
  if (*remaining > 0)
    return platform::fail(
        platform::ErrorCode::Conflict,
        fmt::format("ledger certificate reconciliation incomplete: {} rows remain", *remaining));
  return {};
}

// A replica's first catch-up writes the ledger tables in bulk before
// autovacuum has looked at them, and without statistics the planner takes the
// walk's steps down the height index for scans of the whole table. A table
// without statistics is analysed once it reaches height 1000.
void analyzeLedgerTablesWithoutStatistics(frame::App& app, const platform::Context& ctx, db::Conn& conn) {
  State* s = app.ledger.get();
  if (!s || s->ledgerTablesAnalyzed.load()) return;
  auto rows =
      conn.query(ctx,
                 "SELECT t.name FROM unnest(ARRAY['ledger_applied_txs', 'ledger_certificates']) AS t(name)"
                 " WHERE NOT EXISTS (SELECT 1 FROM pg_stats st WHERE st.schemaname = current_schema()"
                 " AND st.tablename = t.name)");
  if (!rows) return;
  bool waiting = false;
  for (auto row : *rows) {
    const std::string_view name = row.text(0);
    const std::string_view table = name == "ledger_applied_txs"    ? "ledger_applied_txs"
                                   : name == "ledger_certificates" ? "ledger_certificates"
                                                                   : "";
    if (table.empty()) continue;
    // The highest height, from the height index: no row is read.
    auto held = conn.query(ctx, fmt::format("SELECT COALESCE(max(ledger_height), 0) FROM {}", table));
    if (!held || held->empty() || (*held)[0].get<int64_t>(0).value_or(0) < 1000) {
      waiting = true;
      continue;
    }
    if (auto done = conn.exec(ctx, fmt::format("ANALYZE {}", table)); !done) {
      platform::log::warn("ledger table analyse failed",
                          {{"table", std::string(table)}, {"error", done.error().message()}});
      waiting = true;
    }
  }
  if (!waiting) s->ledgerTablesAnalyzed = true;
}

}  // namespace

bool ledgerCertificateReconcileEnabled() {
  return frame::envBool("RELAY_LEDGER_CERTIFICATE_RECONCILE_ENABLED", true);
}

std::chrono::nanoseconds ledgerCertificateReconcileInterval() {
  return std::max<std::chrono::nanoseconds>(
      frame::envDuration("RELAY_LEDGER_CERTIFICATE_RECONCILE_INTERVAL", 60s), 1s);
}

std::chrono::nanoseconds ledgerCertificateReconcileMinGap() {
  auto gap = frame::envDuration("RELAY_LEDGER_CERTIFICATE_RECONCILE_MIN_GAP", 300s);
  return gap < std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds(300s) : gap;
}

platform::Result<int64_t> reconcileLedgerCertificateProjection(frame::App& app,
                                                               const platform::Context& ctx) {
  auto* pool = app.hotPool();
  if (!pool) return 0;
  for (auto table : {"ledger_applied_txs", "ledger_certificates", "ledger_certificate_repair_log"}) {
    if (!frame::explorerTableExists(app, ctx, table)) return 0;
  }
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(reconcileError(std::move(conn.error())));
  analyzeLedgerTablesWithoutStatistics(app, ctx, *conn);

  // The look in a snapshot, without locks: the common case finds nothing to
  // repair and so never makes a writer wait.
  {
    auto tx = conn->begin(ctx, db::TxOptions{db::IsolationLevel::RepeatableRead, true});
    if (!tx) return std::unexpected(reconcileError(std::move(tx.error())));
    auto rows = tx->query(ctx, walkSQL(false) + " " + evidenceSQL("chain"));
    if (!rows) return std::unexpected(reconcileError(std::move(rows.error())));
    auto e = evidenceFromRows(*rows);
    if (!e) return std::unexpected(reconcileError(std::move(e.error())));
    if (auto st = tx->commit(ctx); !st) return std::unexpected(reconcileError(std::move(st.error())));
    if (e->TipHeight == 0 || e->MismatchRows == 0) return 0;
  }

  auto tx = conn->begin(ctx, db::TxOptions{db::IsolationLevel::Serializable, false});
  if (!tx) return std::unexpected(reconcileError(std::move(tx.error())));
  auto walked =
      tx->exec_script(ctx, std::string("LOCK TABLE ledger_applied_txs IN SHARE MODE;"
                                       " LOCK TABLE ledger_certificates IN SHARE ROW EXCLUSIVE MODE;"
                                       " LOCK TABLE ledger_certificate_repair_log IN ROW EXCLUSIVE MODE;"
                                       " CREATE TEMPORARY TABLE ") +
                               std::string(kCanonical) + " ON COMMIT DROP AS " + walkSQL(false) +
                               " SELECT ledger_height, certificate_hash, payload FROM chain;");
  if (!walked) return std::unexpected(reconcileError(std::move(walked.error())));
  auto rows = tx->query(ctx, evidenceSQL(kCanonical));
  if (!rows) return std::unexpected(reconcileError(std::move(rows.error())));
  auto e = evidenceFromRows(*rows);
  if (!e) return std::unexpected(reconcileError(std::move(e.error())));
  if (e->TipHeight == 0 || e->MismatchRows == 0) {
    if (auto st = tx->commit(ctx); !st) return std::unexpected(reconcileError(std::move(st.error())));
    return 0;
  }
  if (auto ok = checkChain(*e); !ok) return std::unexpected(std::move(ok.error()));

  if (auto st = repairFromCanonical(ctx, *tx); !st) return std::unexpected(std::move(st.error()));
  if (auto st = tx->commit(ctx); !st) return std::unexpected(reconcileError(std::move(st.error())));
  return e->MismatchRows;
}

platform::Result<int64_t> reconcileLedgerCertificateProjectionFrom(frame::App& app,
                                                                   const platform::Context& ctx,
                                                                   int64_t fromHeight) {
  // The segment is anchored on the projection row below the new evidence;
  // from the first height on, the whole chain is the only anchor there is.
  const int64_t low = fromHeight - 1;
  if (low < 1) return reconcileLedgerCertificateProjection(app, ctx);
  auto* pool = app.hotPool();
  if (!pool) return 0;
  for (auto table : {"ledger_applied_txs", "ledger_certificates", "ledger_certificate_repair_log"}) {
    if (!frame::explorerTableExists(app, ctx, table)) return 0;
  }
  // Anything the segment cannot prove is left to the whole walk, with its
  // refusals; its connection is given back first.
  auto segment = [&]() -> platform::Result<std::optional<int64_t>> {
    auto conn = pool->acquire(ctx);
    if (!conn) return std::unexpected(reconcileError(std::move(conn.error())));
    analyzeLedgerTablesWithoutStatistics(app, ctx, *conn);
    {
      auto tx = conn->begin(ctx, db::TxOptions{db::IsolationLevel::RepeatableRead, true});
      if (!tx) return std::unexpected(reconcileError(std::move(tx.error())));
      auto rows = tx->query(ctx, walkSQL(true) + " " + evidenceSQL("chain", true), {low});
      if (!rows) return std::unexpected(reconcileError(std::move(rows.error())));
      auto e = evidenceFromRows(*rows);
      if (!e) return std::unexpected(reconcileError(std::move(e.error())));
      if (auto st = tx->commit(ctx); !st) return std::unexpected(reconcileError(std::move(st.error())));
      if (e->TipHeight == 0) return 0;
      if (!segmentProven(*e, low)) return std::nullopt;
      if (e->MismatchRows == 0) return 0;
    }
    auto tx = conn->begin(ctx, db::TxOptions{db::IsolationLevel::Serializable, false});
    if (!tx) return std::unexpected(reconcileError(std::move(tx.error())));
    auto locked = tx->exec_script(ctx,
                                  "LOCK TABLE ledger_applied_txs IN SHARE MODE;"
                                  " LOCK TABLE ledger_certificates IN SHARE ROW EXCLUSIVE MODE;"
                                  " LOCK TABLE ledger_certificate_repair_log IN ROW EXCLUSIVE MODE;");
    if (!locked) return std::unexpected(reconcileError(std::move(locked.error())));
    auto walked =
        tx->exec(ctx,
                 std::string("CREATE TEMPORARY TABLE ") + std::string(kCanonical) + " ON COMMIT DROP AS " +
                     walkSQL(true) + " SELECT ledger_height, certificate_hash, payload FROM chain",
                 {low});
    if (!walked) return std::unexpected(reconcileError(std::move(walked.error())));
    auto rows = tx->query(ctx, evidenceSQL(kCanonical, true), {low});
    if (!rows) return std::unexpected(reconcileError(std::move(rows.error())));
    auto e = evidenceFromRows(*rows);
    if (!e) return std::unexpected(reconcileError(std::move(e.error())));
    if (e->TipHeight != 0 && !segmentProven(*e, low)) {
      if (auto st = tx->rollback(ctx); !st) return std::unexpected(reconcileError(std::move(st.error())));
      return std::nullopt;
    }
    int64_t repairedRows = 0;
    if (e->TipHeight != 0 && e->MismatchRows != 0) {
      if (auto st = repairFromCanonical(ctx, *tx); !st) return std::unexpected(std::move(st.error()));
      repairedRows = e->MismatchRows;
    }
    if (auto st = tx->commit(ctx); !st) return std::unexpected(reconcileError(std::move(st.error())));
    return repairedRows;
  };
  auto done = segment();
  if (!done) return std::unexpected(std::move(done.error()));
  if (*done) return **done;
  return reconcileLedgerCertificateProjection(app, ctx);
}

platform::Result<int64_t> ledgerEvidenceTipHeight(frame::App& app, const platform::Context& ctx) {
  auto* pool = app.hotPool();
  if (!pool || !frame::explorerTableExists(app, ctx, "ledger_applied_txs")) return 0;
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(reconcileError(std::move(conn.error())));
  auto rows = conn->query(ctx, "SELECT coalesce(max(ledger_height), 0) FROM ledger_applied_txs");
  if (!rows) return std::unexpected(reconcileError(std::move(rows.error())));
  if (rows->empty()) return 0;
  auto tip = (*rows)[0].get<int64_t>(0);
  if (!tip) return std::unexpected(reconcileError(std::move(tip.error())));
  return *tip;
}

bool runLedgerCertificateProjectionReconciliationAt(frame::App& app, const platform::Context& ctx,
                                                    std::chrono::steady_clock::time_point now) {
  State* s = app.ledger.get();
  if (!s || !app.hotPool()) return false;
  {
    std::lock_guard lock(s->syncLedgerReconcileMu);
    const auto last = s->syncLedgerReconciledAt;
    if (last != std::chrono::steady_clock::time_point{} && now - last < ledgerCertificateReconcileMinGap())
      return false;
    s->syncLedgerReconciledAt = now;
  }
  auto repaired = reconcileLedgerCertificateProjection(app, ctx);
  if (!repaired) {
    if (ctx.done()) {
      platform::log::debug("ledger certificate projection reconciliation failed",
                           {{"error", repaired.error().message()}, {"context_error", "context done"}});
    } else {
      platform::log::warn("ledger certificate projection reconciliation failed",
                          {{"error", repaired.error().message()}});
    }
  } else if (*repaired > 0) {
    platform::log::info("ledger certificate projection reconciled", {{"repaired", *repaired}});
  }
  return true;
}

void runLedgerCertificateProjectionReconciliation(frame::App& app, const platform::Context& ctx) {
  (void)runLedgerCertificateProjectionReconciliationAt(app, ctx, std::chrono::steady_clock::now());
}

platform::Result<int64_t> reconcileLedgerCertificateProjectionAfterApply(frame::App& app,
                                                                         const platform::Context& ctx,
                                                                         int64_t fromHeight) {
  if (State* s = app.ledger.get()) {
    std::unique_lock lock(s->ledgerWalkMu);
    if (s->ledgerWalkWorker) {
      s->ledgerWalkFrom = s->ledgerWalkFrom ? std::min(*s->ledgerWalkFrom, fromHeight) : fromHeight;
      lock.unlock();
      s->ledgerWalkWake.notify_all();
      return 0;
    }
  }
  return reconcileLedgerCertificateProjectionFrom(app, ctx, fromHeight);
}

void runLedgerCertificateProjectionReconciliationUnlessOwned(frame::App& app, const platform::Context& ctx) {
  if (State* s = app.ledger.get()) {
    std::lock_guard lock(s->ledgerWalkMu);
    if (s->ledgerWalkWorker) return;
  }
  runLedgerCertificateProjectionReconciliation(app, ctx);
}

void startLedgerCertificateReconciler(frame::App& app) {
  if (!app.hotPool() || !app.ledger || !ledgerCertificateReconcileEnabled()) return;
  const auto interval = ledgerCertificateReconcileInterval();
  State* s = app.ledger.get();
  {
    std::lock_guard lock(s->ledgerWalkMu);
    s->ledgerWalkWorker = true;
  }
  const bool started =
      app.startWorker("ledger certificate reconciler", [&app, s, interval](std::stop_token stop) {
        // However the task ends, later walks run where they are asked for.
        struct ownedUntilEnd {
          State* s;
          ~ownedUntilEnd() {
            std::lock_guard lock(s->ledgerWalkMu);
            s->ledgerWalkWorker = false;
          }
        } owned{s};
        const platform::Context bg(stop);
        auto wholeAt = std::chrono::steady_clock::now();
        while (!stop.stop_requested()) {
          std::optional<int64_t> from;
          {
            std::lock_guard lock(s->ledgerWalkMu);
            from = std::exchange(s->ledgerWalkFrom, std::nullopt);
          }
          bool failed = false;
          if (from) {
            ++s->ledgerWalksAfterApply;
            auto repaired = reconcileLedgerCertificateProjectionFrom(app, bg, *from);
            if (!repaired) {
              failed = !bg.done();
              if (failed)
                platform::log::warn("ledger certificate projection reconciliation failed",
                                    {{"error", repaired.error().message()}, {"from_height", *from}});
              // Walked again with the next request, or after a pause.
              std::lock_guard lock(s->ledgerWalkMu);
              s->ledgerWalkFrom = s->ledgerWalkFrom ? std::min(*s->ledgerWalkFrom, *from) : *from;
            } else if (*repaired > 0) {
              platform::log::info("ledger certificate projection reconciled", {{"repaired", *repaired}});
            }
          }
          if (std::chrono::steady_clock::now() >= wholeAt) {
            runLedgerCertificateProjectionReconciliation(app, bg);
            wholeAt = std::chrono::steady_clock::now() + interval;
          }
          std::unique_lock lock(s->ledgerWalkMu);
          if (failed) {
            s->ledgerWalkWake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
          } else {
            s->ledgerWalkWake.wait_until(lock, stop, wholeAt, [s] { return s->ledgerWalkFrom.has_value(); });
          }
        }
      });
  if (!started) {
    std::lock_guard lock(s->ledgerWalkMu);
    s->ledgerWalkWorker = false;
  }
}

}  // namespace meshd::ledger
