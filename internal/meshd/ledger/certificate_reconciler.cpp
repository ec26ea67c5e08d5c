#include "meshd/ledger/certificate_reconciler.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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
// evidence arrived at. An anchored segment starts instead at height $2 from
// the applied certificate the projection holds there (one whose evidence has
// not changed since a walk found the projection equal to the chain).
std::string walkSQL(bool segment, bool anchored = false) {
  const std::string_view start =
      anchored ? "a.ledger_height = $2::bigint AND (a.certificate_hash, a.payload_md5) ="
                 " (SELECT p.certificate_hash, p.payload_md5 FROM ledger_certificates p"
                 " WHERE p.ledger_height = $2::bigint)"
               : "a.ledger_height = (SELECT max(ledger_height) FROM ledger_applied_txs)";
  return fmt::format(
      "WITH RECURSIVE walk (ledger_height, certificate_hash, payload_md5, prev) AS ("
      " SELECT a.ledger_height, a.certificate_hash, a.payload_md5, a.payload->>'prev_ledger_hash'"
      " FROM ledger_applied_txs a WHERE {}"
      " UNION"
      " SELECT a.ledger_height, a.certificate_hash, a.payload_md5, a.payload->>'prev_ledger_hash'"
      " FROM walk w JOIN ledger_applied_txs a ON a.ledger_height = w.ledger_height - 1"
      " AND a.certificate_hash = w.prev{}),"
      " chain AS (SELECT DISTINCT ON (w.ledger_height, w.certificate_hash, w.payload_md5) w.ledger_height,"
      " w.certificate_hash, a.payload FROM walk w JOIN ledger_applied_txs a ON a.ledger_height ="
      " w.ledger_height AND a.certificate_hash = w.certificate_hash AND a.payload_md5 = w.payload_md5"
      " ORDER BY w.ledger_height, w.certificate_hash, w.payload_md5)",
      start, segment ? " WHERE w.ledger_height > $1::bigint" : "");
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
// A walk that may repair holds the evidence still and keeps others' repairs out.
platform::Result<db::Tx> beginRepairWalk(const platform::Context& ctx, db::Conn& conn) {
  auto tx = conn.begin(ctx, db::TxOptions{db::IsolationLevel::Serializable, false});
  if (!tx) return std::unexpected(reconcileError(std::move(tx.error())));
  auto locked = tx->exec_script(ctx,
                                "LOCK TABLE ledger_applied_txs IN SHARE MODE;"
                                " LOCK TABLE ledger_certificates IN SHARE ROW EXCLUSIVE MODE;"
                                " LOCK TABLE ledger_certificate_repair_log IN ROW EXCLUSIVE MODE;");
  if (!locked) return std::unexpected(reconcileError(std::move(locked.error())));
  return std::move(*tx);
}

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

// A window also has to reach its upper anchor, when it has one.
bool windowProven(const ledgerCertificateProjectionEvidence& e, int64_t low, std::optional<int64_t> high) {
  return segmentProven(e, low) && (!high || e.TipHeight == *high);
}

// A stretch of the chain walked on its own, from its upper anchor (or the
// tip) down to its lower one.
struct walkWindow {
  int64_t Low = 0;
  std::optional<int64_t> High;
};

std::vector<db::Param> windowParams(const walkWindow& w) {
  if (w.High) return {w.Low, *w.High};
  return {w.Low};
}

struct windowsWalked {
  int64_t Repaired = 0;
  int64_t Statements = 0;      // rewrite statements run, one per repaired window
  int64_t RewritesAfter = -1;  // the table's rewrite count after them
};

platform::Result<int64_t> rewriteCount(const platform::Context& ctx, db::Tx& tx) {
  auto rows =
      tx.query(ctx, "SELECT COALESCE((SELECT rewrites FROM ledger_certificate_rewrites), -1)::bigint");
  if (!rows) return std::unexpected(reconcileError(std::move(rows.error())));
  if (rows->empty()) return -1;
  auto n = (*rows)[0].get<int64_t>(0);
  if (!n) return std::unexpected(reconcileError(std::move(n.error())));
  return *n;
}

// Walks each window and repairs what differs there, or returns nothing when
// one of them is not one sound chain between its anchors. The look runs in a
// plain snapshot; only windows with rows to repair are walked again under
// the table locks.
platform::Result<std::optional<windowsWalked>> walkWindows(const platform::Context& ctx, db::Conn& conn,
                                                           const std::vector<walkWindow>& windows) {
  std::vector<const walkWindow*> differing;
  {
    auto tx = conn.begin(ctx, db::TxOptions{db::IsolationLevel::RepeatableRead, true});
    if (!tx) return std::unexpected(reconcileError(std::move(tx.error())));
    bool proven = true;
    for (const auto& w : windows) {
      auto rows = tx->query(ctx, walkSQL(true, w.High.has_value()) + " " + evidenceSQL("chain", true),
                            windowParams(w));
      if (!rows) return std::unexpected(reconcileError(std::move(rows.error())));
      auto e = evidenceFromRows(*rows);
      if (!e) return std::unexpected(reconcileError(std::move(e.error())));
      if (!w.High && e->TipHeight == 0) continue;  // no evidence at all
      if (!windowProven(*e, w.Low, w.High)) {
        proven = false;
        break;
      }
      if (e->MismatchRows != 0) differing.push_back(&w);
    }
    if (auto st = tx->commit(ctx); !st) return std::unexpected(reconcileError(std::move(st.error())));
    if (!proven) return std::nullopt;
  }
  if (differing.empty()) return windowsWalked{};
  auto tx = beginRepairWalk(ctx, conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  windowsWalked out;
  for (const walkWindow* w : differing) {
    auto walked = tx->exec(ctx,
                           std::string("CREATE TEMPORARY TABLE ") + std::string(kCanonical) +
                               " ON COMMIT DROP AS " + walkSQL(true, w->High.has_value()) +
                               " SELECT ledger_height, certificate_hash, payload FROM chain",
                           windowParams(*w));
    if (!walked) return std::unexpected(reconcileError(std::move(walked.error())));
    // A few rows; without their statistics the repair's joins plan for many
    // and scan the whole projection.
    if (auto st = tx->exec(ctx, std::string("ANALYZE ") + std::string(kCanonical)); !st)
      return std::unexpected(reconcileError(std::move(st.error())));
    auto rows = tx->query(ctx, evidenceSQL(kCanonical, true), {w->Low});
    if (!rows) return std::unexpected(reconcileError(std::move(rows.error())));
    auto e = evidenceFromRows(*rows);
    if (!e) return std::unexpected(reconcileError(std::move(e.error())));
    if ((w->High || e->TipHeight != 0) && !windowProven(*e, w->Low, w->High)) {
      if (auto st = tx->rollback(ctx); !st) return std::unexpected(reconcileError(std::move(st.error())));
      return std::nullopt;
    }
    if (e->TipHeight != 0 && e->MismatchRows != 0) {
      if (auto st = repairFromCanonical(ctx, *tx); !st) return std::unexpected(std::move(st.error()));
      out.Repaired += e->MismatchRows;
      ++out.Statements;
    }
    if (auto st = tx->exec(ctx, std::string("DROP TABLE ") + std::string(kCanonical)); !st)
      return std::unexpected(reconcileError(std::move(st.error())));
  }
  if (out.Statements > 0) {
    auto n = rewriteCount(ctx, *tx);
    if (!n) return std::unexpected(std::move(n.error()));
    out.RewritesAfter = *n;
  }
  if (auto st = tx->commit(ctx); !st) return std::unexpected(reconcileError(std::move(st.error())));
  return out;
}

// The start of the oldest transaction still running, read before a walk's
// snapshot is taken: an evidence change numbered before one written earlier
// than that belongs to a transaction that has ended, which the snapshot sees.
platform::Result<std::string> oldestRunningStart(const platform::Context& ctx, db::Conn& conn) {
  auto rows =
      conn.query(ctx,
                 "SELECT coalesce((SELECT min(xact_start) FROM pg_stat_activity"
                 " WHERE datname = current_database() AND backend_type = 'client backend'"
                 " AND xact_start IS NOT NULL AND pid <> pg_backend_pid()), clock_timestamp())::text");
  if (!rows) return std::unexpected(reconcileError(std::move(rows.error())));
  if (rows->empty()) return platform::fail(platform::ErrorCode::Internal, "no oldest transaction");
  return std::string((*rows)[0].text(0));
}

// The counts of statements that removed evidence or rewrote projection rows,
// and the highest evidence change number up to which every change is in this
// snapshot (`since` when none above it is).
platform::Result<State::wholeWalkMark> readMark(const platform::Context& ctx, db::Tx& tx, int64_t since,
                                                const std::string& settledBefore) {
  auto rows = tx.query(ctx,
                       "SELECT COALESCE((SELECT removals FROM ledger_applied_tx_removals), -1)::bigint,"
                       " COALESCE((SELECT rewrites FROM ledger_certificate_rewrites), -1)::bigint,"
                       " COALESCE((SELECT change_seq FROM ledger_applied_txs WHERE change_seq > $1::bigint"
                       " AND changed_at < $2::timestamptz ORDER BY change_seq DESC LIMIT 1), $1::bigint)",
                       {since, settledBefore});
  if (!rows) return std::unexpected(reconcileError(std::move(rows.error())));
  if (rows->size() != 1) return platform::fail(platform::ErrorCode::Database, "ledger walk mark: no row");
  int64_t v[3];
  for (int c = 0; c < 3; ++c) {
    auto n = (*rows)[0].get<int64_t>(c);
    if (!n) return std::unexpected(reconcileError(std::move(n.error())));
    v[c] = *n;
  }
  State::wholeWalkMark m;
  m.Removals = v[0];
  m.Rewrites = v[1];
  m.SettledSeq = v[2];
  m.Valid = m.Removals >= 0 && m.Rewrites >= 0;
  return m;
}

struct wholeWalked {
  int64_t Repaired = 0;
  // The mark of this walk when it found the chain whole and left the
  // projection equal to it.
  std::optional<State::wholeWalkMark> Mark;
};

// The walk of the whole chain; with `settledBefore` it also reads its mark.
platform::Result<wholeWalked> walkWhole(const platform::Context& ctx, db::Conn& conn,
                                        const std::string* settledBefore) {
  constexpr int64_t kFromTheStart = std::numeric_limits<int64_t>::min();
  auto markOf = [&](const ledgerCertificateProjectionEvidence& e,
                    const std::optional<State::wholeWalkMark>& m) -> std::optional<State::wholeWalkMark> {
    if (!m || !m->Valid || (e.TipHeight != 0 && !checkChain(e))) return std::nullopt;
    return m;
  };
  // The look in a snapshot, without locks: the common case finds nothing to
  // repair and so never makes a writer wait.
  {
    auto tx = conn.begin(ctx, db::TxOptions{db::IsolationLevel::RepeatableRead, true});
    if (!tx) return std::unexpected(reconcileError(std::move(tx.error())));
    std::optional<State::wholeWalkMark> mark;
    if (settledBefore) {
      auto m = readMark(ctx, *tx, kFromTheStart, *settledBefore);
      if (!m) return std::unexpected(std::move(m.error()));
      mark = *m;
    }
    auto rows = tx->query(ctx, walkSQL(false) + " " + evidenceSQL("chain"));
    if (!rows) return std::unexpected(reconcileError(std::move(rows.error())));
    auto e = evidenceFromRows(*rows);
    if (!e) return std::unexpected(reconcileError(std::move(e.error())));
    if (auto st = tx->commit(ctx); !st) return std::unexpected(reconcileError(std::move(st.error())));
    if (e->TipHeight == 0 || e->MismatchRows == 0) return wholeWalked{0, markOf(*e, mark)};
  }

  auto tx = beginRepairWalk(ctx, conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  std::optional<State::wholeWalkMark> mark;
  if (settledBefore) {
    auto m = readMark(ctx, *tx, kFromTheStart, *settledBefore);
    if (!m) return std::unexpected(std::move(m.error()));
    mark = *m;
  }
  auto walked = tx->exec_script(ctx, std::string("CREATE TEMPORARY TABLE ") + std::string(kCanonical) +
                                         " ON COMMIT DROP AS " + walkSQL(false) +
                                         " SELECT ledger_height, certificate_hash, payload FROM chain;");
  if (!walked) return std::unexpected(reconcileError(std::move(walked.error())));
  auto rows = tx->query(ctx, evidenceSQL(kCanonical));
  if (!rows) return std::unexpected(reconcileError(std::move(rows.error())));
  auto e = evidenceFromRows(*rows);
  if (!e) return std::unexpected(reconcileError(std::move(e.error())));
  if (e->TipHeight == 0 || e->MismatchRows == 0) {
    if (auto st = tx->commit(ctx); !st) return std::unexpected(reconcileError(std::move(st.error())));
    return wholeWalked{0, markOf(*e, mark)};
  }
  if (auto ok = checkChain(*e); !ok) return std::unexpected(std::move(ok.error()));

  if (auto st = repairFromCanonical(ctx, *tx); !st) return std::unexpected(std::move(st.error()));
  if (mark) {
    auto n = rewriteCount(ctx, *tx);
    if (!n) return std::unexpected(std::move(n.error()));
    mark->Rewrites = *n;
  }
  if (auto st = tx->commit(ctx); !st) return std::unexpected(reconcileError(std::move(st.error())));
  return wholeWalked{e->MismatchRows, mark};
}

// Runs of changed heights closer than this share a window; past this many
// windows the whole chain is walked instead.
constexpr int64_t kWindowGap = 32;
constexpr size_t kMaxWindows = 64;

// The windows around the changed heights (highest first): each run of them
// with the unchanged heights next to it as its anchors; the run at the tip
// walks from the tip. Nothing when one would reach below the first height.
std::optional<std::vector<walkWindow>> windowsAround(const std::vector<int64_t>& changedHighestFirst,
                                                     int64_t tip) {
  std::vector<walkWindow> out;
  for (int64_t h : changedHighestFirst) {
    if (!out.empty() && out.back().Low <= h + kWindowGap) {
      out.back().Low = std::min(out.back().Low, h - 1);
      continue;
    }
    if (out.size() == kMaxWindows) return std::nullopt;
    out.push_back(walkWindow{h - 1, h >= tip ? std::nullopt : std::optional<int64_t>(h + 1)});
  }
  for (const auto& w : out)
    if (w.Low < 1) return std::nullopt;
  return out;
}

// The walk of what changed since the mark: the windows around every height
// whose evidence was written since. Nothing when the whole chain has to be
// walked instead (a removal or a rewrite since, a window that proves nothing).
platform::Result<std::optional<int64_t>> walkChanged(const platform::Context& ctx, db::Conn& conn,
                                                     State::wholeWalkMark& mark,
                                                     const std::string& settledBefore) {
  State::wholeWalkMark now;
  std::vector<int64_t> heights;
  int64_t tip = 0;
  {
    auto tx = conn.begin(ctx, db::TxOptions{db::IsolationLevel::RepeatableRead, true});
    if (!tx) return std::unexpected(reconcileError(std::move(tx.error())));
    auto m = readMark(ctx, *tx, mark.SettledSeq, settledBefore);
    if (!m) return std::unexpected(std::move(m.error()));
    now = *m;
    if (!now.Valid || now.Removals != mark.Removals || now.Rewrites != mark.Rewrites) {
      if (auto st = tx->commit(ctx); !st) return std::unexpected(reconcileError(std::move(st.error())));
      return std::nullopt;
    }
    auto rows = tx->query(ctx,
                          "SELECT ledger_height FROM ledger_applied_txs WHERE change_seq > $1::bigint"
                          " GROUP BY ledger_height ORDER BY ledger_height DESC",
                          {mark.SettledSeq});
    if (!rows) return std::unexpected(reconcileError(std::move(rows.error())));
    heights.reserve(rows->size());
    for (auto row : *rows) {
      auto h = row.get<int64_t>(0);
      if (!h) return std::unexpected(reconcileError(std::move(h.error())));
      heights.push_back(*h);
    }
    auto top = tx->query(ctx, "SELECT COALESCE(max(ledger_height), 0)::bigint FROM ledger_applied_txs");
    if (!top) return std::unexpected(reconcileError(std::move(top.error())));
    if (top->empty()) return platform::fail(platform::ErrorCode::Database, "ledger evidence tip: no row");
    auto t = (*top)[0].get<int64_t>(0);
    if (!t) return std::unexpected(reconcileError(std::move(t.error())));
    tip = *t;
    if (auto st = tx->commit(ctx); !st) return std::unexpected(reconcileError(std::move(st.error())));
  }
  if (heights.empty()) {
    mark.SettledSeq = now.SettledSeq;
    return 0;
  }
  auto windows = windowsAround(heights, tip);
  if (!windows) return std::nullopt;
  auto walked = walkWindows(ctx, conn, *windows);
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (!*walked) return std::nullopt;
  // A rewrite by anyone else since the mark's snapshot may lie outside the
  // windows: the next walk is then the whole chain's.
  if ((*walked)->Statements > 0 && (*walked)->RewritesAfter != now.Rewrites + (*walked)->Statements) {
    mark.Valid = false;
    return (*walked)->Repaired;
  }
  mark.SettledSeq = now.SettledSeq;
  mark.Rewrites = (*walked)->Statements > 0 ? (*walked)->RewritesAfter : now.Rewrites;
  return (*walked)->Repaired;
}

bool ledgerTablesPresent(frame::App& app, const platform::Context& ctx) {
  for (auto table : {"ledger_applied_txs", "ledger_certificates", "ledger_certificate_repair_log"}) {
    if (!frame::explorerTableExists(app, ctx, table)) return false;
  }
  return true;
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
  if (!pool || !ledgerTablesPresent(app, ctx)) return 0;
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(reconcileError(std::move(conn.error())));
  analyzeLedgerTablesWithoutStatistics(app, ctx, *conn);
  auto whole = walkWhole(ctx, *conn, nullptr);
  if (!whole) return std::unexpected(std::move(whole.error()));
  return whole->Repaired;
}

platform::Result<int64_t> reconcileLedgerCertificateProjectionSinceLastWalk(frame::App& app,
                                                                            const platform::Context& ctx) {
  State* s = app.ledger.get();
  if (!s) return reconcileLedgerCertificateProjection(app, ctx);
  auto* pool = app.hotPool();
  if (!pool || !ledgerTablesPresent(app, ctx)) return 0;
  std::lock_guard lock(s->ledgerWholeWalkMu);
  State::wholeWalkMark& mark = s->ledgerWholeWalk;
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(reconcileError(std::move(conn.error())));
  analyzeLedgerTablesWithoutStatistics(app, ctx, *conn);
  auto before = oldestRunningStart(ctx, *conn);
  if (!before) return std::unexpected(std::move(before.error()));
  if (mark.Valid) {
    auto changed = walkChanged(ctx, *conn, mark, *before);
    if (!changed) {
      mark.Valid = false;
      return std::unexpected(std::move(changed.error()));
    }
    if (*changed) {
      ++s->ledgerChangedWalks;
      return **changed;
    }
  }
  mark.Valid = false;
  ++s->ledgerWholeWalks;
  auto whole = walkWhole(ctx, *conn, &*before);
  if (!whole) return std::unexpected(std::move(whole.error()));
  if (whole->Mark) mark = *whole->Mark;
  return whole->Repaired;
}

platform::Result<int64_t> reconcileLedgerCertificateProjectionFrom(frame::App& app,
                                                                   const platform::Context& ctx,
                                                                   int64_t fromHeight) {
  // The segment is anchored on the projection row below the new evidence;
  // from the first height on, the whole chain is the only anchor there is.
  const int64_t low = fromHeight - 1;
  if (low < 1) return reconcileLedgerCertificateProjection(app, ctx);
  auto* pool = app.hotPool();
  if (!pool || !ledgerTablesPresent(app, ctx)) return 0;
  // Anything the segment cannot prove is left to the whole walk, with its
  // refusals; its connection is given back first.
  auto segment = [&]() -> platform::Result<std::optional<int64_t>> {
    auto conn = pool->acquire(ctx);
    if (!conn) return std::unexpected(reconcileError(std::move(conn.error())));
    analyzeLedgerTablesWithoutStatistics(app, ctx, *conn);
    auto walked = walkWindows(ctx, *conn, {walkWindow{low, std::nullopt}});
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (!*walked) return std::nullopt;
    return (*walked)->Repaired;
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
  auto repaired = reconcileLedgerCertificateProjectionSinceLastWalk(app, ctx);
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
