/*
 * Fills the ledger finality part of a status document from the database, the membership, the
 * peers' rows and a few environment switches. The tables are read first, and a failed read ends
 * the work at once. The membership then gives the relay list for the peer snapshot, the quorum
 * rule writes its findings into those peer rows, and the hash comparison reads these findings
 * back, so that order must hold. The verdict is built by overwriting: missing tables,
 * certificates, hash disagreement and the production switches are considered in turn, and an early
 * return keeps the verdict reached so far.
 */
#include "meshd/settlement/ledger_finality.h"

#include <array>
#include <chrono>
#include <map>
#include <set>
#include <vector>

#include "meshd/chain/config_routes.h"
#include "meshd/chain/network_config.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"

namespace meshd::settlement {
namespace {

using namespace std::chrono_literals;

// These names are joined into SQL text, so the array is also the list of names allowed there. Its
// order is the order of "missing_tables", and a database without one of them is reported as
// blocked. The size is fixed at 19: with fewer names the rest would be empty views, not a compile
// error.
constexpr std::array<std::string_view, 19> kLedgerTables = {
    "network_membership_epochs",
    "ledger_intents",
    "ledger_mempool",
    "ledger_rounds",
    "ledger_votes",
    "ledger_certificates",
    "ledger_batches",
    "ledger_batch_votes",
    "ledger_applied_txs",
    "wallet_ledger_projection",
    "ledger_apply_log",
    "ledger_rejected_intents",
    "ledger_idempotency_keys",
    "ledger_runtime_state",
    "ledger_recovery_checkpoints",
    "settlement_batches",
    "settlement_batch_items",
    "settlement_certificates",
    "settlement_apply_log",
};

// Exact, case-sensitive comparison: a name with a schema prefix or other capitals is refused.
bool fixedLedgerTable(std::string_view name) {
  for (auto t : kLedgerTables)
    if (t == name) return true;
  return false;
}

// The verdict stands under two keys; writing both here keeps them from drifting apart.
void setStatus(Json& status, std::string_view value) {
  status["status"] = std::string(value);
  status["ledger_status"] = std::string(value);
}

// Tells an explicit no from everything else. Null, a number (even 0) and unknown words such as
// "maybe" do not read as false, so a peer row stays a member unless it clearly says otherwise.
bool readsAsFalse(const Json& v) {
  if (v.is_bool()) return !v.as_bool();
  if (!v.is_string()) return false;
  static const std::set<std::string, std::less<>> kFalse = {"0", "f", "F", "false", "False", "FALSE"};
  return kFalse.contains(v.as_string());
}

// Changes ASCII letters alone, independent of the locale; other bytes pass through.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Expects lower-case input. "verified" is accepted just for the verify status; as a ping status it
// does not make a peer current.
bool currentWord(const std::string& s, bool allowVerified) {
  static const std::set<std::string, std::less<>> kWords = {"ok", "active", "healthy", "synced"};
  return kWords.contains(s) || (allowVerified && s == "verified");
}

// Wall-clock seconds since the Unix epoch, to be comparable with a row's "last_seen_unix".
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json timeOrNull(std::string_view text) {
  auto f = frame::explorerFormatDBTimestamp(text);
  return f ? Json(*f) : Json();
}

// Every read of the block after the counts: one short query on the hot pool,
// any failure giving nothing.
std::optional<platform::db::Rows> readRows(frame::App& app, const platform::Context& ctx,
                                           std::string_view sql) {
  platform::db::Pool* pool = app.hotPool();
  if (!pool) return std::nullopt;
  auto conn = pool->acquire(ctx);
  if (!conn) return std::nullopt;
  auto rows = conn->query(ctx, std::string(sql));
  if (!rows) return std::nullopt;
  return std::move(*rows);
}

}  // namespace

std::span<const std::string_view> ledgerFinalityTables() {
  return kLedgerTables;
}

platform::Result<int64_t> countLedgerTable(frame::App& app, const platform::Context& parent,
                                           std::string_view table) {
  // A table name cannot be bound as a query parameter, so it is checked before it is joined into
  // the statement, and before the pool is looked at.
  if (!fixedLedgerTable(table))
    return platform::fail(platform::ErrorCode::InvalidArgument, "not a ledger table: " + std::string(table));
  platform::db::Pool* pool = app.hotPool();
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "database not configured");
  // One deadline covers both waiting for a connection and the query itself.
  auto ctx = parent.with_timeout(700ms);
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  // The name is one of the fixed list above.
  auto rows = conn->query(ctx, "SELECT COUNT(*) FROM " + std::string(table));
  if (!rows) return std::unexpected(rows.error());
  // COUNT(*) without GROUP BY yields exactly one row, so any other size is treated as a database
  // error.
  if (rows->size() != 1) return platform::fail(platform::ErrorCode::Database, "count returned no row");
  return (*rows)[0].get<int64_t>(0);
}

frame::TextList relayStringSlice(const Json& v) {
  frame::TextList out;
  if (!v.is_array()) return out;
  // The first pass decides for the whole list: if every element is a text, blanks and padding are
  // kept, so [" a ","b"] stays as it is. One non-text element sends all of them through
  // relayString, so [" a ",7,"",null] gives "a" and "7".
  bool allTexts = true;
  for (const Json& e : v.as_array())
    if (!e.is_string()) allTexts = false;
  for (const Json& e : v.as_array()) {
    if (allTexts) {
      out.push_back(e.as_string());
    } else if (auto s = frame::relayString(e); !s.empty()) {
      out.push_back(std::move(s));
    }
  }
  return out;
}

// The checks run in a fixed order: an explicit non-member is out whatever its health, then a
// current status wins, then a recent sighting. The row is changed only when the last step is
// reached with a usable time.
std::pair<bool, std::string> ledgerPeerQuorumStatus(Json& row, int64_t nowUnix, int64_t graceSeconds) {
  if (readsAsFalse(frame::member(row, "quorum_member"))) return {false, "not_member"};
  std::string status = lower(frame::relayString(frame::member(row, "status")));
  std::string verify = lower(frame::relayString(frame::member(row, "verify_status")));
  // An empty verify status does not count against the peer, but a present one must be a good word:
  // "ok" with "unknown" falls through to the grace rule.
  if (currentWord(status, false) && (verify.empty() || currentWord(verify, true))) return {true, "current"};
  int64_t lastSeen = frame::intFromAny(frame::member(row, "last_seen_unix"), 0);
  // A grace of 0 turns this rule off, and a last-seen time of 0 means no sighting; neither writes
  // an age.
  if (graceSeconds > 0 && lastSeen > 0) {
    int64_t age = nowUnix - lastSeen;
    // The age is recorded before it is judged, so a refused row shows it too: with a grace of 90,
    // an age of 91 is written and the row is still unavailable.
    row["last_seen_age_sec"] = age;
    // The limit itself is inside the grace. A time in the future gives a negative age and does not
    // count.
    if (age >= 0 && age <= graceSeconds) return {true, "last_seen_grace"};
  }
  return {false, "unavailable"};
}

int64_t ledgerQuorumAvailable(Json& peerRows, int64_t nowUnix, int64_t graceSeconds) {
  if (!peerRows.is_array()) return 0;
  int64_t n = 0;
  for (Json& row : peerRows.as_array()) {
    // Elements that are not objects stay in the array without annotations and are not counted.
    if (!row.is_object()) continue;
    auto [available, source] = ledgerPeerQuorumStatus(row, nowUnix, graceSeconds);
    // ledgerPeerHashMismatch reads this flag later, so the rows must pass through here first.
    row["quorum_available"] = available;
    row["quorum_availability_source"] = source;
    if (available) ++n;
  }
  return n;
}

int64_t ledgerQuorumAvailable(Json& peerRows) {
  auto grace = frame::envDuration("RELAY_LEDGER_PEER_HEALTH_GRACE", 90s);
  // The cast drops fractions of a second, so a grace below one second becomes 0 and switches the
  // last-seen rule off.
  return ledgerQuorumAvailable(peerRows, unixNow(),
                               std::chrono::duration_cast<std::chrono::seconds>(grace).count());
}

// Expects rows already annotated by ledgerQuorumAvailable. Hashes are grouped by height because
// peers at different heights naturally hold different hashes.
std::string ledgerPeerHashMismatch(const Json& peerRows) {
  if (!peerRows.is_array()) return "";
  std::map<int64_t, std::set<std::string>> byHeight;
  for (const Json& row : peerRows.as_array()) {
    if (readsAsFalse(frame::member(row, "quorum_member"))) continue;
    if (!frame::relayBoolFromAny(frame::member(row, "quorum_available"))) continue;
    int64_t height = frame::intFromAny(frame::member(row, "ledger_height"), 0);
    std::string hash = frame::relayString(frame::member(row, "ledger_hash"));
    // Without a positive height and a hash there is nothing to compare.
    if (height <= 0 || hash.empty()) continue;
    // The set folds equal hashes, so two or more entries at one height mean disagreement.
    byHeight[height].insert(std::move(hash));
  }
  for (const auto& [height, hashes] : byHeight) {
    if (hashes.size() < 2) continue;
    // Disagreement is decided on the full hashes; shortening is for display. Two hashes with the
    // same first 12 characters therefore still give a non-empty result, with that prefix named
    // once. The sorted set makes the text independent of the order of the rows.
    std::set<std::string> shorts;
    for (const auto& h : hashes) shorts.insert(h.substr(0, 12));
    std::string out;
    for (const auto& s : shorts) {
      if (!out.empty()) out += ",";
      out += s;
    }
    // The map is ordered by height, so the lowest height in disagreement is the one reported.
    return out + "@" + std::to_string(height);
  }
  return "";
}

Json ledgerOpenRound(frame::App& app, const platform::Context& ctx) {
  if (!frame::explorerTableExists(app, ctx, "ledger_rounds")) return Json();
  // The cast column is itself named created_at in the output, and PostgreSQL prefers output names
  // in ORDER BY. The table prefix makes it sort by the timestamp and not by its text.
  auto rows =
      readRows(app, ctx,
               "SELECT round_id, COALESCE(ledger_height, 0), status, created_at::text FROM ledger_rounds "
               "WHERE status NOT IN ('committed', 'rejected', 'expired') "
               "ORDER BY ledger_rounds.created_at DESC LIMIT 1");
  if (!rows || rows->empty()) return Json();
  auto row = (*rows)[0];
  // The height travels as text; one that does not parse is reported as 0.
  auto height = frame::parseDecimalInt64(row.text(1));
  return Json::obj({
      {"round_id", std::string(row.text(0))},
      {"ledger_height", height ? *height : 0},
      {"status", std::string(row.text(2))},
      {"created_at", timeOrNull(row.text(3))},
  });
}

int64_t ledgerRejectedIntents24h(frame::App& app, const platform::Context& ctx) {
  if (!frame::explorerTableExists(app, ctx, "ledger_rejected_intents")) return 0;
  // The 24 hours are measured back from the database's clock, not this node's.
  auto rows = readRows(
      app, ctx,
      "SELECT COUNT(*) FROM ledger_rejected_intents WHERE created_at >= now() - interval '24 hours'");
  if (!rows || rows->size() != 1) return 0;
  auto n = (*rows)[0].get<int64_t>(0);
  return n ? *n : 0;
}

std::optional<int64_t> ledgerLastCertificateAgeSec(frame::App& app, const platform::Context& ctx) {
  if (!frame::explorerTableExists(app, ctx, "ledger_certificates")) return std::nullopt;
  // The certificate is picked by height, not by time of writing.
  auto rows =
      readRows(app, ctx,
               "SELECT floor(extract(epoch FROM (now() - created_at)))::bigint FROM ledger_certificates "
               "ORDER BY ledger_height DESC LIMIT 1");
  if (!rows || rows->size() != 1) return std::nullopt;
  auto n = (*rows)[0].get<int64_t>(0);
  if (!n) return std::nullopt;
  return *n;
}

platform::Result<std::vector<int64_t>> probeLedgerTables(frame::App& app, const platform::Context& parent,
                                                         const std::vector<std::string_view>& tables) {
  // Builds one scalar subquery per table, so column i answers tables[i]. The inner LIMIT 1 lets
  // each stop at its first row, which makes each result 0 or 1 whatever the table's size. One
  // unreadable table fails the whole statement.
  std::string sql = "SELECT ";
  for (size_t i = 0; i < tables.size(); ++i) {
    if (!fixedLedgerTable(tables[i]))
      return platform::fail(platform::ErrorCode::InvalidArgument,
                            "not a ledger table: " + std::string(tables[i]));
    // The names are of the fixed list above.
    sql += (i ? ", " : "") + std::string("(SELECT count(*) FROM (SELECT 1 FROM ") + std::string(tables[i]) +
           " LIMIT 1) x)";
  }
  // Without tables the statement would have no columns, so the empty answer is given without
  // touching the database.
  if (tables.empty()) return std::vector<int64_t>{};
  platform::db::Pool* pool = app.hotPool();
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "database not configured");
  auto ctx = parent.with_timeout(700ms);
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  auto rows = conn->query(ctx, sql);
  if (!rows) return std::unexpected(rows.error());
  if (rows->size() != 1) return platform::fail(platform::ErrorCode::Database, "probe returned no row");
  std::vector<int64_t> out;
  for (size_t i = 0; i < tables.size(); ++i) {
    auto n = (*rows)[0].get<int64_t>(static_cast<int>(i));
    if (!n) return std::unexpected(n.error());
    out.push_back(*n);
  }
  return out;
}

void populateRelayLedgerFinality(frame::App& app, const platform::Context& ctx, Json& status,
                                 const LatestCertificateWriter& latestCertificate, LedgerTableReads reads) {
  // Holds every present table after exact counts, but just "ledger_certificates" after a probe.
  Json counts = Json::object();
  Json missing = Json::array();
  // Used as the last step of a failed read: the function returns with it, so membership, peers and
  // counts are not filled in.
  auto broken = [&](const platform::Error& e) {
    status["ok"] = false;
    setStatus(status, "broken");
    status["financial_writes"] = "blocked";
    status["db_error"] = e.message();
  };
  std::vector<std::string_view> present;
  for (auto table : kLedgerTables) {
    // A lookup the database did not answer is a broken read, not a missing table.
    auto found = frame::explorerTableLookup(app, ctx, table);
    if (!found) return broken(found.error());
    if (!*found) {
      // The loop goes on after a missing table, so that the status names all of them.
      missing.push_back(std::string(table));
      continue;
    }
    // Only existing tables are gathered for the probe, as a missing name would fail its single
    // statement.
    if (reads != LedgerTableReads::ExactCounts) {
      present.push_back(table);
      continue;
    }
    auto n = countLedgerTable(app, ctx, table);
    if (!n) return broken(n.error());
    counts[table] = *n;
  }
  if (reads != LedgerTableReads::ExactCounts) {
    auto probed = probeLedgerTables(app, ctx, present);
    if (!probed) return broken(probed.error());
    // Only whether a certificate exists is read below.
    for (size_t i = 0; i < present.size(); ++i)
      if (present[i] == "ledger_certificates") counts["ledger_certificates"] = (*probed)[i];
  } else {
    status["counts"] = counts;
  }

  Json membership = chain::ledgerMembershipSnapshot(app, ctx);
  status["membership_epoch"] = frame::member(membership, "epoch_id");
  status["active_relays"] = frame::member(membership, "active_relays");
  status["quorum_required"] = frame::member(membership, "quorum_required");
  // The membership is moved into the status below, so what is needed from it must be taken out
  // before that.
  frame::TextList relays = relayStringSlice(frame::member(membership, "active_relays"));
  int64_t quorumRequired = frame::intFromAny(frame::member(membership, "quorum_required"), 0);
  status["membership"] = std::move(membership);

  Json peers = chain::ledgerPeerStateSnapshot(app, ctx, relays);
  // Also annotates the peer rows in place, which the hash comparison and the published
  // "peer_ledger" depend on.
  int64_t available = ledgerQuorumAvailable(peers);
  status["quorum_available"] = available;

  const bool exact = reads == LedgerTableReads::ExactCounts;
  if (exact) {
    const Json* mempool = counts.find("ledger_mempool");
    status["mempool_pending"] = mempool ? *mempool : Json(0);
    status["open_round"] = ledgerOpenRound(app, ctx);
    status["rejected_intents_24h"] = ledgerRejectedIntents24h(app, ctx);
  }
  status["finality"] = "foundation";

  // Returns ahead of the certificate and production steps, so finality stays "foundation" and no
  // "reason" is written.
  if (missing.size() > 0) {
    status["peer_ledger"] = std::move(peers);
    setStatus(status, "blocked");
    status["financial_writes"] = "blocked";
    status["missing_tables"] = std::move(missing);
    return;
  }

  // After a probe this is 0 or 1, so it may be compared with zero but not used as a number of
  // certificates.
  int64_t certificates = frame::intFromAny(frame::member(counts, "ledger_certificates"), 0);
  if (certificates == 0) {
    setStatus(status, "foundation_only");
  } else {
    // Called before the verdict is set, so the verdict stands even if the callback writes the same
    // keys.
    if (reads != LedgerTableReads::VerdictOnly && latestCertificate) latestCertificate(app, ctx, status);
    setStatus(status, "shadow_ok");
    status["finality"] = "shadow";
    if (exact) {
      auto age = ledgerLastCertificateAgeSec(app, ctx);
      status["last_certificate_age_sec"] = age ? Json(*age) : Json();
    }
  }

  // Must be computed before the peers are moved into the status on the next step.
  std::string mismatch = ledgerPeerHashMismatch(peers);
  status["peer_ledger"] = std::move(peers);
  if (!mismatch.empty()) {
    status["ok"] = false;
    setStatus(status, "broken");
    status["financial_writes"] = "blocked";
    status["ledger_hash_mismatch"] = mismatch;
    return;
  }

  // With the switch off, "financial_writes" keeps the value the caller prepared.
  if (!frame::envBool("RELAY_LEDGER_PRODUCTION_FINALITY", false)) return;
  status["financial_quorum_production_mode"] = "requested";
  status["financial_writes"] = "blocked";
  // The first condition that fails gives the reason. With a certificate present, 1 relay available
  // and 2 required, the result is "blocked" with "quorum_unavailable", whatever the two later
  // switches say.
  std::string_view reason;
  if (certificates == 0) {
    setStatus(status, "blocked");
    reason = "genesis_certificate_missing";
  } else if (available < quorumRequired) {
    setStatus(status, "blocked");
    reason = "quorum_unavailable";
  } else if (!frame::envBool("RELAY_LEDGER_CERTIFIED_WRITES", false)) {
    // The ledger itself is in order here, so the verdict stays at shadow while "financial_writes"
    // remains blocked.
    setStatus(status, "shadow_ok");
    reason = "certified_writes_not_enabled";
  } else if (!frame::envBool("RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", false)) {
    setStatus(status, "shadow_ok");
    reason = "certified_apply_engine_unavailable";
  } else {
    // The one path that enables writes; it replaces the "requested" and "blocked" set above and
    // leaves without a "reason".
    setStatus(status, "production_ok");
    status["financial_quorum_production_mode"] = "enabled";
    status["financial_writes"] = "enabled";
    status["writes_applied_to_money"] = true;
    status["finality"] = "certified";
    return;
  }
  status["reason"] = std::string(reason);
}

}  // namespace meshd::settlement
