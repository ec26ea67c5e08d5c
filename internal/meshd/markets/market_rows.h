// How a market request becomes a checked row, the reads and writes of the
// market table and the event of every accepted change. The operations take
// everything as arguments and touch the database only through what they are
// given, so that the replication projection replays them in its own
// transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "meshd/frame/app.h"
#include "meshd/markets/mutation_error.h"
#include "meshd/markets/mutation_row.h"
#include "platform/context.h"
#include "platform/db/tx.h"

namespace meshd::markets {

// What a preparation checked: the row to write, the acting wallet and key,
// the signed time, the signature and the signing string it was verified on.
struct marketPrepared {
  marketMutationRow Row;
  std::string ActorWalletID;
  std::string ActorPubkey;
  int64_t Stamp = 0;
  std::string Signature;
  std::string Signing;
};

// envFill false: init takes no role wallet from this node's environment (a
// replayed event carries the origin's values).
mktResult<marketMutationRow> marketBuildRow(const Json& request, const marketMutationRow* current,
                                            std::string_view mode, bool envFill = true);
mktResult<std::pair<std::string, std::string>> marketAuthorizedActor(const Json& request,
                                                                     const marketMutationRow& current);

mktResult<marketPrepared> prepareMarketRegister(frame::App& app, const platform::Context& ctx,
                                                const Json& request);
mktResult<marketPrepared> prepareMarketUpdate(frame::App& app, const platform::Context& ctx,
                                              const Json& request, const std::string& actorWallet,
                                              const std::string& actorKey, const marketMutationRow& current);
mktResult<marketPrepared> prepareMarketInit(frame::App& app, const platform::Context& ctx, const Json& request,
                                            const marketMutationRow* current, bool envFill = true);

// The refusal of a change signed over its old text.
inline constexpr std::string_view kMarketLegacyTextRefused =
    "Signature covers the old signing text; sign the _v2 text with fields_sha256";

// The digest of every field a change writes: unpadded base64url SHA-256 of
// the sorted-key JSON of the row's public form without its two times.
std::string marketFieldsDigest(const marketMutationRow& row);
// The signing string of a prepared change over a given row (the time, actor
// and action as prepared): the "_v2" text that ends with fields_sha256.
std::string marketSigningFor(std::string_view action, const marketMutationRow& row, std::string_view actor,
                             int64_t stamp);
// The old text of the same change, which names no field beyond network and
// version; it is no longer taken.
std::string marketLegacySigningFor(std::string_view action, const marketMutationRow& row,
                                   std::string_view actor, int64_t stamp);

// The stored row on the public pool, outside any transaction.
mktResult<std::optional<marketMutationRow>> fetchMarketRegistryRow(frame::App& app, const platform::Context& ctx,
                                                                   std::string_view marketID);
// The stored row inside the transaction; forUpdate locks it.
mktResult<std::optional<marketMutationRow>> fetchMarketRegistryRowTx(const platform::Context& ctx,
                                                                     platform::db::Tx& tx,
                                                                     std::string_view marketID,
                                                                     bool forUpdate = false);

// Both set last_signed_at to the row's LastSignedAt.
mktStatus marketInsertRow(const platform::Context& ctx, platform::db::Tx& tx, const marketMutationRow& row);
mktStatus marketUpdateRow(const platform::Context& ctx, platform::db::Tx& tx, const marketMutationRow& row);

// The event row (once per hash) and its sync event; the event hash.
mktResult<std::string> marketAppendEvent(const platform::Context& ctx, platform::db::Tx& tx,
                                         std::string_view eventType, std::string_view marketID,
                                         const Json& payload, std::string_view actorWallet,
                                         std::string_view signature);

// Signed requests are taken once: the time within the freshness window of
// this node's clock (400 MARKET_SIGNATURE_EXPIRED), later than the stored
// row's last signed time (409 MARKET_SIGNATURE_REPLAYED), and a signature
// not known from this node's market events nor from the sync log (409).
mktStatus marketCheckFresh(int64_t stamp, std::string_view field);
mktStatus marketCheckLater(int64_t stamp, const marketMutationRow& stored);
mktStatus marketCheckSignatureUnusedTx(const platform::Context& ctx, platform::db::Tx& tx,
                                       std::string_view signature);

}  // namespace meshd::markets
