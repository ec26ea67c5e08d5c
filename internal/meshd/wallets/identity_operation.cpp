// The wallet-identity operation: its payload, its hand-over to replication and
// its apply on a receiving relay.
#include <string>

#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/replication/replication.h"
#include "meshd/wallets/identity.h"
#include "meshd/wallets/wallet_id.h"

namespace meshd::wallets {

using platform::json::Json;

namespace {

std::string orDefault(std::string_view text, std::string_view def) {
  std::string_view t = frame::trimSpace(text);
  return std::string(t.empty() ? def : t);
}

}  // namespace

std::optional<Json> walletIdentityEventPayload(const walletSignupInput& input) {
  if (!isWalletID(input.WalletID) || frame::trimSpace(input.SignPublicKey).empty()) return std::nullopt;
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
  if (!payload) return false;
  std::string source = frame::configuredRelayBaseURL();
  if (source.empty()) source = "local";
  return replication::persistRelayOperationTx(ctx, tx, "wallet_identity:" + identity.WalletID, source,
                                              *payload, networkConfig);
}

bool applyWalletIdentityEvent(frame::App& app, const platform::Context& ctx, const Json& operation) {
  walletSignupInput input = walletSignupInputFromIdentityPayload(operation);
  if (!input.Error.empty()) return false;
  auto* pool = app.hotPool();
  if (!pool) return false;
  auto conn = pool->acquire(ctx);
  if (!conn) return false;
  auto tx = platform::db::Tx::begin(ctx, *conn);
  if (!tx) return false;
  if (!upsertSignupWallet(ctx, *tx, input)) return false;
  return tx->commit(ctx).has_value();
}

}  // namespace meshd::wallets
