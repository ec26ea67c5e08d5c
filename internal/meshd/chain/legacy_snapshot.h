// The legacy import snapshot: aggregates and hashes of the legacy ledger
// tables (never balances, keys or rows) with the two prepared system-chain
// entries that record it for a production genesis.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/chain/entry.h"
#include "meshd/chain/settings.h"
#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "platform/context.h"
#include "platform/db/pool.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace meshd::chain {

struct LegacyImportSnapshot {
  bool OK = false;
  std::string Status;
  std::string SnapshotVersion;
  int64_t CreatedAt = 0;
  std::string Source;
  int64_t WalletCount = 0;
  std::string TotalSupplyUnits;
  std::string BalancesHash;
  std::string LedgerTipHash;
  std::string SettingsHash;
  std::optional<SystemChainEntry> LegacyImportProof;
  std::optional<SystemChainEntry> TokenSupplyCheckpoint;
  std::string ErrorCode;
  std::string ErrorMessage;
  std::vector<std::string> Notes;

  // The keys in field order; absent entries and empty error texts left out.
  Json toJSON() const;
};

struct legacyBalance {
  std::string WalletID;
  std::string TotalUnits;
};

platform::Result<std::vector<legacyBalance>> readLegacyBalances(const platform::Context& ctx,
                                                                platform::db::Pool& pool);
platform::Result<int64_t> readLegacyWalletCount(const platform::Context& ctx, platform::db::Pool& pool);
platform::Result<std::string> readLegacyTotalSupply(const platform::Context& ctx, platform::db::Pool& pool);
// {"minting": {amount_sum, count, latest_unix}, "ttx": {...}}, all decimal texts.
platform::Result<Json> readLegacyLedgerTip(const platform::Context& ctx, platform::db::Pool& pool);

// The canonical hash of the balance list [{"total_units", "wallet_id"}, ...].
platform::Result<std::string> legacyBalancesHash(const std::vector<legacyBalance>& balances);

// Computes the snapshot; writes nothing.
platform::Result<LegacyImportSnapshot> BuildLegacyImportSnapshot(const platform::Context& ctx,
                                                                 platform::db::Pool& pool,
                                                                 const systemSettingsBootstrap& bootstrap);

LegacyImportSnapshot legacySnapshotUnavailable(std::string_view code, std::string_view message);
Json publicLegacySnapshot(const LegacyImportSnapshot& snapshot);
Json publicLegacySnapshotUnavailable(std::string_view code, std::string_view message);

// GET /network/system/legacy-snapshot.
void handleNetworkSystemLegacySnapshot(frame::App& app, platform::http::ResponseWriter& w,
                                       platform::http::Request& req, frame::Instant start);
void registerLegacySnapshotHandler(frame::HandlerTable& table);

}  // namespace meshd::chain
