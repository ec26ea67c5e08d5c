// The wallet-identity operation: its payload, its hand-over to replication and
// its apply on a receiving relay.
#include <string>

#include "meshd/frame/peer_urls.h"
#include "meshd/frame/text.h"
#include "meshd/replication/replication.h"
#include "meshd/wallets/identity.h"
#include "meshd/wallets/signing_records.h"
#include "meshd/wallets/wallet_id.h"

namespace meshd::wallets {

using platform::json::Json;

namespace {

// Blank text counts as missing, and text that is present comes back trimmed. The result is a copy,
// so it does not depend on the viewed argument staying alive.
std::string orDefault(std::string_view text, std::string_view def) {
  std::string_view t = frame::trimSpace(text);
  return std::string(t.empty() ? def : t);
}

}  // namespace

std::optional<Json> walletIdentityEventPayload(const walletSignupInput& input) {
  if (!isWalletID(input.WalletID) || frame::trimSpace(input.SignPublicKey).empty()) return std::nullopt;
  // An identity without an ML-KEM key keeps all its payload fields: both key names carry the same
  // text and the algorithm is then empty.
  const bool hasKEM = !frame::trimSpace(input.KEMPublicKey).empty();
  return Json::obj({
      {"schema", kWalletIdentitySchema},
      {"operation_type", kWalletIdentityOperationType},
      {"wallet_id", input.WalletID},
      {"sign_public_key", input.SignPublicKey},
      {"sign_public_key_algorithm", orDefault(input.SignAlgorithm, kDefaultSignAlgorithm)},
      {"wallet_public_key_mlkem768", input.KEMPublicKey},
      {"kem_public_key", input.KEMPublicKey},
      {"kem_public_key_algorithm", hasKEM ? kKEMAlgorithm : std::string_view()},
      {"crypto_profile", orDefault(input.CryptoProfile, kDefaultCryptoProfile)},
      {"origin_relay_url", frame::configuredRelayBaseURL()},
      {"commit_level", "certified_identity"},
  });
}

platform::Result<bool> persistWalletIdentityEventTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                    const walletSignupInput& identity,
                                                    const Json& networkConfig) {
  auto payload = walletIdentityEventPayload(identity);
  // False is not an error here, so a caller that checks only for failure goes on and commits its
  // row.
  if (!payload) return false;
  // "local" is used for the source alone; the payload built above keeps an empty origin_relay_url
  // in that case.
  std::string source = frame::configuredRelayBaseURL();
  if (source.empty()) source = "local";
  return replication::persistRelayOperationTx(ctx, tx, "wallet_identity:" + identity.WalletID, source,
                                              *payload, networkConfig);
}

platform::Result<bool> persistWalletIdentityEventOnceTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                        const walletSignupInput& identity,
                                                        const Json& networkConfig, bool changed) {
  // A changed identity skips the lookups and is handed over even when the operation is already
  // recorded. Otherwise the table is probed first, because to_regclass gives NULL for a missing
  // table, while selecting from it would fail and abort the caller's whole PostgreSQL transaction.
  if (!changed) {
    auto table = tx.query(ctx, "SELECT to_regclass('relay_operations') IS NOT NULL");
    if (!table) return platform::fail(std::move(table.error()).wrap("wallet identity operation"));
    if ((*table)[0].text(0) != "t") return false;
    auto known = tx.query(ctx, "SELECT 1 FROM relay_operations WHERE operation_id = $1",
                          {"wallet_identity:" + identity.WalletID});
    if (!known) return platform::fail(std::move(known.error()).wrap("wallet identity operation"));
    if (!known->empty()) return false;
  }
  return persistWalletIdentityEventTx(ctx, tx, identity, networkConfig);
}

bool applyWalletIdentityEvent(frame::App& app, const platform::Context& ctx, const Json& operation) {
  walletSignupInput input = walletSignupInputFromIdentityPayload(operation);
  // The parser reports a bad operation through Error, so nothing below sees unchecked keys.
  if (!input.Error.empty()) return false;
  auto* pool = app.hotPool();
  if (!pool) return false;
  auto conn = pool->acquire(ctx);
  if (!conn) return false;
  auto tx = platform::db::Tx::begin(ctx, *conn);
  if (!tx) return false;
  // A refused key change and a database error both return before the commit. No operation is
  // handed to replication here, so applying a peer's identity does not publish it again.
  if (!upsertSignupWallet(ctx, *tx, input)) return false;
  if (!tx->commit(ctx)) return false;
  // Reached only after a successful commit; a failed apply leaves the signing record alone.
  forgetWalletSigningRecord(app, input.WalletID);
  return true;
}

}  // namespace meshd::wallets
