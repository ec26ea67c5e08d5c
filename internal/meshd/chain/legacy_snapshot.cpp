/*
 * Reduces the ttx, minting and wallet_keys tables to counts, sums and hashes, and serves the
 * result over HTTP. The handler takes a pool from the app, the build step reads the tables in one
 * transaction, hashes the balances and the tip, adds the settings hash and prepares two chain
 * entries, and a last step shapes the public reply. The helpers ending in On hold the SQL and run
 * on the connection they are given, so the snapshot transaction and the stand-alone reads share
 * the same queries. Failures travel up as Result values and end as a 503 body with the usual keys
 * plus an error code and message.
 */
#include "meshd/chain/legacy_snapshot.h"

#include <chrono>

#include "meshd/chain/store.h"
#include "meshd/frame/answers.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "platform/db/tx.h"

namespace meshd::chain {

namespace {

using namespace std::chrono_literals;

// Goes into the proof payload as well as the replies, and the unavailable form carries it too.
constexpr std::string_view kSnapshotVersion = "orvek-legacy-import-v1";
// Stands in for the chain ID when the bootstrap's SystemRootBlockID is blank after trimming.
constexpr std::string_view kDefaultChainID = "fff0000000000000";

using frame::unixNow;

// An empty vector gives an empty array, so toJSON writes notes even when there are none.
Json textArray(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(Json(s));
  return out;
}

// One row of texts from a single-row aggregate.
platform::Result<std::vector<std::string>> singleRow(const platform::Context& ctx, platform::db::Conn& conn,
                                                     std::string_view sql) {
  auto rows = conn.query(ctx, sql);
  if (!rows) return std::unexpected(rows.error());
  // An aggregate without GROUP BY yields one row even over an empty table, so no row at all counts
  // as a database error and not as zero. Callers can therefore index the result without checking
  // that it is filled.
  if (rows->empty()) return platform::fail(platform::ErrorCode::Database, "legacy aggregate returned no row");
  std::vector<std::string> out;
  auto row = (*rows)[0];
  for (int c = 0; c < row.columns(); ++c) out.emplace_back(row.text(c));
  return out;
}

// Each ttx row adds its amount to the receiver and takes it from the sender; each minting row only
// adds. A null or empty id is skipped on its own side only, so a transfer of 1 from '' to x still
// credits x. UNION ALL is needed because a plain UNION would merge two equal transfers into one.
// Wallets that sum to zero are dropped, negative sums stay, and ORDER BY fixes the order that
// legacyBalancesHash depends on.
platform::Result<std::vector<legacyBalance>> balancesOn(const platform::Context& ctx,
                                                        platform::db::Conn& conn) {
  auto rows = conn.query(ctx,
                         "WITH deltas AS ("
                         " SELECT receiver::text AS wallet_id, amount::numeric AS delta FROM ttx"
                         "  WHERE receiver IS NOT NULL AND receiver::text <> ''"
                         " UNION ALL SELECT sender::text, -(amount::numeric) FROM ttx"
                         "  WHERE sender IS NOT NULL AND sender::text <> ''"
                         " UNION ALL SELECT receiver::text, amount::numeric FROM minting"
                         "  WHERE receiver IS NOT NULL AND receiver::text <> '')"
                         " SELECT wallet_id, SUM(delta)::numeric(78, 0)::text FROM deltas"
                         " GROUP BY wallet_id HAVING SUM(delta) <> 0 ORDER BY wallet_id");
  if (!rows) return std::unexpected(rows.error());
  std::vector<legacyBalance> out;
  for (auto row : *rows) out.push_back({std::string(row.text(0)), std::string(row.text(1))});
  return out;
}

// Plain UNION removes duplicates, so a wallet found in several tables counts once. Wallets whose
// balance is zero count too, so this number can exceed the length of the balance list.
platform::Result<int64_t> walletCountOn(const platform::Context& ctx, platform::db::Conn& conn) {
  auto row = singleRow(ctx, conn,
                       "SELECT COUNT(*) FROM ("
                       " SELECT wallet_id::text AS id FROM wallet_keys"
                       " UNION SELECT sender::text FROM ttx UNION SELECT receiver::text FROM ttx"
                       " UNION SELECT receiver::text FROM minting) ids WHERE id IS NOT NULL AND id <> ''");
  if (!row) return std::unexpected(row.error());
  auto n = frame::parseDecimalInt64((*row)[0]);
  if (!n) return platform::fail(platform::ErrorCode::Database, "legacy wallet count is not a number");
  return *n;
}

// Only minting makes supply; transfers move units about and don't enter the sum. SUM over no rows
// is NULL, which COALESCE turns into "0". The value stays text because numeric(78, 0) can hold far
// more than an int64_t.
platform::Result<std::string> totalSupplyOn(const platform::Context& ctx, platform::db::Conn& conn) {
  auto row =
      singleRow(ctx, conn, "SELECT COALESCE(SUM(amount::numeric), 0)::numeric(78, 0)::text FROM minting");
  if (!row) return std::unexpected(row.error());
  return (*row)[0];
}

// The two tables keep time differently: ttx.created_at is already a number and is used as it
// stands, while minting.created_at is a timestamp turned into epoch seconds. FLOOR comes before
// the bigint cast because the cast rounds: 1700000000.7 must give 1700000000, not 1700000001.
platform::Result<Json> ledgerTipOn(const platform::Context& ctx, platform::db::Conn& conn) {
  auto ttx = singleRow(ctx, conn,
                       "SELECT COUNT(*)::text, COALESCE(SUM(amount::numeric), 0)::numeric(78, 0)::text,"
                       " COALESCE(MAX(created_at), 0)::text FROM ttx");
  if (!ttx) return std::unexpected(ttx.error());
  auto minting =
      singleRow(ctx, conn,
                "SELECT COUNT(*)::text, COALESCE(SUM(amount::numeric), 0)::numeric(78, 0)::text,"
                " COALESCE(FLOOR(EXTRACT(EPOCH FROM MAX(created_at)))::bigint, 0)::text FROM minting");
  if (!minting) return std::unexpected(minting.error());
  // Both queries must select count, sum and latest time in this order, since the columns are
  // picked by position.
  auto part = [](const std::vector<std::string>& r) {
    return Json::obj({{"count", r[0]}, {"amount_sum", r[1]}, {"latest_unix", r[2]}});
  };
  return Json::obj({{"minting", part(*minting)}, {"ttx", part(*ttx)}});
}

// A read of its own, on a connection leased just for it; the result outlives the lease.
template <class Read>
auto onLeasedConn(const platform::Context& ctx, platform::db::Pool& pool, Read read)
    -> decltype(read(std::declval<platform::db::Conn&>())) {
  auto conn = pool.acquire(ctx);
  // The trailing return type is the reader's own Result type, so this error and the value read
  // below both convert to it; plain auto would deduce two different types.
  if (!conn) return std::unexpected(conn.error());
  return read(*conn);
}

// Carries the values out of the transaction, and is handed to the caller only after the commit has
// succeeded.
struct legacyTables {
  std::vector<legacyBalance> Balances;
  int64_t WalletCount = 0;
  std::string TotalSupply;
  Json Tip;
};

// The five reads in one read-only repeatable-read transaction, so that they all
// see the tables at one moment while transfers and mints go on.
platform::Result<legacyTables> readLegacyTables(const platform::Context& ctx, platform::db::Pool& pool) {
  auto conn = pool.acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  // PostgreSQL fixes a repeatable-read snapshot at the first query, not at BEGIN, so the shared
  // moment is the one at which the balances query starts.
  auto tx = conn->begin(ctx, {platform::db::IsolationLevel::RepeatableRead, true});
  if (!tx) return std::unexpected(tx.error().wrap("legacy snapshot transaction"));
  legacyTables out;
  // Every read here has to go through tx->conn(); one made on another pooled connection would see
  // its own, later moment.
  auto balances = balancesOn(ctx, tx->conn());
  if (!balances) return std::unexpected(balances.error().wrap("legacy balances"));
  out.Balances = std::move(*balances);
  auto wallets = walletCountOn(ctx, tx->conn());
  if (!wallets) return std::unexpected(wallets.error().wrap("legacy wallet count"));
  out.WalletCount = *wallets;
  auto supply = totalSupplyOn(ctx, tx->conn());
  if (!supply) return std::unexpected(supply.error().wrap("legacy total supply"));
  out.TotalSupply = std::move(*supply);
  auto tip = ledgerTipOn(ctx, tx->conn());
  if (!tip) return std::unexpected(tip.error().wrap("legacy ledger tip"));
  out.Tip = std::move(*tip);
  if (auto st = tx->commit(ctx); !st) return std::unexpected(st.error().wrap("legacy snapshot transaction"));
  return out;
}

}  // namespace

// A record keeps its fields in the order they are set, so the order of these calls is the order of
// the output, with ok first and notes last.
Json LegacyImportSnapshot::toJSON() const {
  Json out = Json::record();
  out.set("ok", OK);
  out.set("status", Status);
  out.set("snapshot_version", SnapshotVersion);
  out.set("created_at", CreatedAt);
  out.set("source", Source);
  out.set("wallet_count", WalletCount);
  out.set("total_supply_units", TotalSupplyUnits);
  out.set("balances_hash", BalancesHash);
  out.set("ledger_tip_hash", LedgerTipHash);
  out.set("settings_hash", SettingsHash);
  // Only this form carries the two entries; publicLegacySnapshot leaves them out.
  if (LegacyImportProof) out.set("legacy_import_proof", LegacyImportProof->MarshalJSON());
  if (TokenSupplyCheckpoint) out.set("token_supply_checkpoint", TokenSupplyCheckpoint->MarshalJSON());
  if (!ErrorCode.empty()) out.set("error_code", ErrorCode);
  if (!ErrorMessage.empty()) out.set("error_message", ErrorMessage);
  out.set("notes", textArray(Notes));
  return out;
}

// This and the three reads below each lease a connection of their own, so two calls in a row may
// see different states of the ledger. Figures that must agree with each other come from
// readLegacyTables.
platform::Result<std::vector<legacyBalance>> readLegacyBalances(const platform::Context& ctx,
                                                                platform::db::Pool& pool) {
  return onLeasedConn(ctx, pool, [&](platform::db::Conn& conn) { return balancesOn(ctx, conn); });
}

platform::Result<int64_t> readLegacyWalletCount(const platform::Context& ctx, platform::db::Pool& pool) {
  return onLeasedConn(ctx, pool, [&](platform::db::Conn& conn) { return walletCountOn(ctx, conn); });
}

platform::Result<std::string> readLegacyTotalSupply(const platform::Context& ctx, platform::db::Pool& pool) {
  return onLeasedConn(ctx, pool, [&](platform::db::Conn& conn) { return totalSupplyOn(ctx, conn); });
}

platform::Result<Json> readLegacyLedgerTip(const platform::Context& ctx, platform::db::Pool& pool) {
  return onLeasedConn(ctx, pool, [&](platform::db::Conn& conn) { return ledgerTipOn(ctx, conn); });
}

// Rows enter the array in the order given, so callers must pass them sorted by wallet_id, as
// balancesOn returns them. An empty list hashes as the text [].
platform::Result<std::string> legacyBalancesHash(const std::vector<legacyBalance>& balances) {
  Json list = Json::array();
  for (const auto& b : balances)
    list.push_back(Json::obj({{"total_units", b.TotalUnits}, {"wallet_id", b.WalletID}}));
  return frame::canonicalHash(list);
}

platform::Result<LegacyImportSnapshot> BuildLegacyImportSnapshot(const platform::Context& ctx,
                                                                 platform::db::Pool& pool,
                                                                 const systemSettingsBootstrap& bootstrap) {
  LegacyImportSnapshot s;
  // Taken once, before the reads, and reused for the settings state and both entries so that they
  // all bear the same time.
  s.CreatedAt = unixNow();
  auto tables = readLegacyTables(ctx, pool);
  if (!tables) return std::unexpected(tables.error());
  auto balancesHash = legacyBalancesHash(tables->Balances);
  if (!balancesHash) return std::unexpected(balancesHash.error());
  auto tipHash = frame::canonicalHash(tables->Tip);
  if (!tipHash) return std::unexpected(tipHash.error());

  // The settings are read after the table transaction has ended, so they belong to a slightly
  // later moment than the ledger figures.
  SQLSystemChainEntryStore store(pool);
  auto settings = systemSettingsStateFromStore(ctx, store, s.CreatedAt, bootstrap);
  if (!settings) return std::unexpected(settings.error().wrap("system settings"));

  s.OK = true;
  s.Status = "ok";
  s.SnapshotVersion = std::string(kSnapshotVersion);
  s.Source = "relay-db";
  s.WalletCount = tables->WalletCount;
  s.TotalSupplyUnits = tables->TotalSupply;
  s.BalancesHash = *balancesHash;
  s.LedgerTipHash = *tipHash;
  s.SettingsHash = settings->SettingsHash;
  s.Notes = {"snapshot contains hashes and aggregate units only"};

  // Surrounding blanks are cut before the emptiness test: "  chain-1 " becomes "chain-1", and a
  // root of blanks alone falls back to the default.
  std::string chainID(frame::trimSpace(bootstrap.SystemRootBlockID));
  if (chainID.empty()) chainID = std::string(kDefaultChainID);
  // The wording of the notes is part of the payload, so editing it changes what the proof entry
  // records.
  Json proofPayload = Json::obj({
      {"snapshot_version", s.SnapshotVersion},
      {"created_at", s.CreatedAt},
      {"source", s.Source},
      {"wallet_count", s.WalletCount},
      {"total_supply_units", s.TotalSupplyUnits},
      {"balances_hash", s.BalancesHash},
      {"ledger_tip_hash", s.LedgerTipHash},
      {"settings_hash", s.SettingsHash},
      {"notes",
       Json::arr({"balances_hash is derived from wallet aggregate units; individual balances are not emitted",
                  "total_supply_units is derived from minting.amount"})},
  });
  // The entry is only built in memory, with status pending; nothing here stores it.
  auto proof = BuildSystemChainEntry(chainID, "LEGACY_IMPORT_PROOF", 1, proofPayload, std::nullopt,
                                     s.CreatedAt, std::nullopt, std::nullopt, std::nullopt, "pending");
  if (!proof) return std::unexpected(proof.error());
  // The proof has to be built first, because the checkpoint names it by its EntryHash.
  Json checkpointPayload = Json::obj({{"total_supply_units", s.TotalSupplyUnits},
                                      {"source", "relay-db.minting"},
                                      {"legacy_import_hash", proof->EntryHash}});
  auto checkpoint =
      BuildSystemChainEntry(chainID, "TOKEN_SUPPLY_CHECKPOINT", 1, checkpointPayload, std::nullopt,
                            s.CreatedAt, std::nullopt, std::nullopt, std::nullopt, "pending");
  if (!checkpoint) return std::unexpected(checkpoint.error());
  s.LegacyImportProof = std::move(*proof);
  s.TokenSupplyCheckpoint = std::move(*checkpoint);
  return s;
}

// Counts stay 0 and hashes stay empty by default, so a reader must look at ok before using any
// figure from this form.
LegacyImportSnapshot legacySnapshotUnavailable(std::string_view code, std::string_view message) {
  LegacyImportSnapshot s;
  s.OK = false;
  s.Status = "source_unavailable";
  s.SnapshotVersion = std::string(kSnapshotVersion);
  s.CreatedAt = unixNow();
  s.Source = "relay-db";
  s.ErrorCode = std::string(code);
  s.ErrorMessage = std::string(message);
  s.Notes = {"production activation must treat this as a blocker until a real snapshot is generated"};
  return s;
}

// A good snapshot has status "ok" inside the program but "full" in this reply; a failed one keeps
// its own status. The error fields are not copied here.
Json publicLegacySnapshot(const LegacyImportSnapshot& s) {
  return Json::obj({
      {"ok", s.OK},
      {"status", s.OK ? std::string("full") : s.Status},
      {"snapshot_version", s.SnapshotVersion},
      {"created_at", s.CreatedAt},
      {"source", s.Source},
      {"wallet_count", s.WalletCount},
      {"total_supply_units", s.TotalSupplyUnits},
      {"balances_hash", s.BalancesHash},
      {"ledger_tip_hash", s.LedgerTipHash},
      {"settings_hash", s.SettingsHash},
      {"source_db_type", "pgsql"},
      {"hash_scheme", Json::obj({{"balances_hash", "canonical-json-array"},
                                 {"ledger_tip_hash", "canonical-json-object"},
                                 {"algorithm", "sha3-256"}})},
      {"notes",
       Json::arr({"Snapshot contains aggregate counts and hashes only.",
                  "Individual wallet balances, wallet keys, SQL dumps, and credentials are not emitted.",
                  "total_supply_units is derived from minting.amount; tokens are not burned by this "
                  "checkpoint."})},
  });
}

Json publicLegacySnapshotUnavailable(std::string_view code, std::string_view message) {
  Json out = publicLegacySnapshot(legacySnapshotUnavailable(code, message));
  // publicLegacySnapshot drops the error fields, so they are put back here, giving 15 keys in
  // place of 13.
  out["error_code"] = code;
  out["error_message"] = message;
  return out;
}

void handleNetworkSystemLegacySnapshot(frame::App& app, platform::http::ResponseWriter& w,
                                       platform::http::Request&, frame::Instant start) {
  // Without a pool the reply goes out at once, before any attempt to read.
  platform::db::Pool* pool = app.hotPool();
  if (!pool) {
    return frame::writeLegacyCompatibleJSON(
        w, 503,
        publicLegacySnapshotUnavailable("DB_CONFIG_MISSING",
                                        "database config is required for legacy snapshot"),
        start);
  }
  // One limit of ten seconds covers the whole build, since the table reads and the settings read
  // share this context.
  auto ctx = platform::Context().with_timeout(10s);
  auto snapshot = BuildLegacyImportSnapshot(ctx, *pool, systemSettingsBootstrapFromEnv());
  if (!snapshot) {
    return frame::writeLegacyCompatibleJSON(
        w, 503, publicLegacySnapshotUnavailable("LEGACY_SNAPSHOT_FAILED", snapshot.error().message()), start);
  }
  // Status 200 is sent only with a complete snapshot; both failure paths above answer 503.
  frame::writeLegacyCompatibleJSON(w, 200, publicLegacySnapshot(*snapshot), start);
}

void registerLegacySnapshotHandler(frame::HandlerTable& table) {
  // The lambda fits the handler to the table's signature and drops the Json and RouteSpec
  // arguments, which it doesn't need.
  table.set("/network/system/legacy-snapshot",
            [](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req, const Json&,
               frame::Instant start,
               const frame::RouteSpec&) { handleNetworkSystemLegacySnapshot(app, w, req, start); });
}

}  // namespace meshd::chain
