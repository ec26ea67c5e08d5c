/*
 * Covers the faucet side of a wallet signup: finding the faucet policy in the network config,
 * reading its flags and issuers, storing the faucet's own keys and shaping the result for a
 * response. ensureFaucetRegistered has to run before lockSignupWalletRows when the faucet may be
 * new, because the lock fails if either wallet row is absent. Both work in the caller's
 * transaction, so the row locks they take last until it ends. The policy helpers take plain JSON
 * and fall back to a default or a refusal when it has another shape.
 */
#include "meshd/wallets/faucet_policy.h"

#include "meshd/chain/network_config.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/wallets/identity.h"
#include "meshd/wallets/signup_input.h"
#include "meshd/wallets/wallet_id.h"

namespace meshd::wallets {

using platform::ErrorCode;
using platform::json::Json;
namespace db = platform::db;

// Unset fields are left out instead of being sent empty, so a reader must treat each key except
// status as optional. A result with nothing set gives just {"status": "pending"}.
Json walletSignupFaucetResult::responseMap() const {
  std::string status(frame::trimSpace(Status));
  Json m = Json::obj({{"status", status.empty() ? std::string("pending") : status}});
  if (!Amount.empty()) m["amount"] = Amount;
  if (!TxHash.empty()) m["tx_hash"] = TxHash;
  if (!Finality.empty()) m["finality"] = Finality;
  if (!CertificateID.empty()) m["certificate_id"] = CertificateID;
  if (!SettlementID.empty()) m["settlement_id"] = SettlementID;
  if (LedgerHeight > 0) m["ledger_height"] = LedgerHeight;
  if (Certificate.is_object() && Certificate.size() > 0) m["certificate"] = Certificate;
  if (!Reason.empty()) m["reason"] = Reason;
  if (Duplicate) m["duplicate_noop"] = true;
  return m;
}

// An empty top-level faucet_policy counts as absent and falls through to policy.faucet_policy,
// while an empty nested object is returned as it is. The result is a copy, since config lives only
// for this call.
Json activeFaucetPolicy(frame::App& app, const platform::Context& ctx) {
  const Json config = chain::activeNetworkConfig(app, ctx);
  const Json& top = frame::member(config, "faucet_policy");
  if (top.is_object() && top.size() > 0) return top;
  const Json& nested = frame::member(frame::member(config, "policy"), "faucet_policy");
  if (nested.is_object()) return nested;
  return Json::object();
}

// Only a JSON boolean or one of these exact spellings decides. The number 1, "yes", "tRUE" and "
// true" with a leading space all give def.
bool faucetPolicyFlag(const Json& v, bool def) {
  if (v.is_bool()) return v.as_bool();
  if (!v.is_string()) return def;
  const std::string& s = v.as_string();
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return def;
}

// Checks the given identity in full before the first query, then inserts the row or completes the
// stored one. On either path the identity event goes out through published, in the same
// transaction as the row.
platform::Status ensureFaucetRegistered(const platform::Context& ctx, db::Tx& tx,
                                        const faucetIdentity& faucet, const Json& networkConfig) {
  if (!isWalletID(faucet.WalletID))
    return platform::fail(ErrorCode::InvalidArgument, "wallet.qor вернул некорректный faucet wallet_id");
  if (!frame::validateMLDSA65PublicKeyTransport(kDefaultSignAlgorithm, faucet.SignPublicKey))
    return platform::fail(ErrorCode::InvalidArgument, "wallet.qor вернул некорректный sign_public_key");
  auto derived = deriveWalletIDFromSignPublicKey(faucet.SignPublicKey, kDefaultSignAlgorithm);
  if (!derived) return platform::fail(std::move(derived.error()));
  // The wallet id must follow from the signing key, so a valid id paired with another wallet's key
  // is refused before anything is stored.
  if (*derived != faucet.WalletID)
    return platform::fail(ErrorCode::InvalidArgument, "wallet_id не совпадает с ML-DSA public key");
  // The ML-KEM key is optional: blank passes and is stored as NULL on insert, but a key that is
  // present must have the exact raw length.
  const std::string kem(frame::trimSpace(faucet.KEMPublicKey));
  if (!kem.empty() && !validateBase64URLRawLength(kem, kMLKEM768PublicKeyBytes))
    return platform::fail(ErrorCode::InvalidArgument, "wallet.qor вернул некорректный ML-KEM public key");
  std::string profile(frame::trimSpace(faucet.CryptoProfile));
  if (profile.empty()) profile = std::string(kDefaultCryptoProfile);

  walletSignupInput identity;
  identity.WalletID = faucet.WalletID;
  identity.SignPublicKey = faucet.SignPublicKey;
  identity.SignAlgorithm = std::string(kDefaultSignAlgorithm);
  identity.KEMPublicKey = kem;
  identity.CryptoProfile = profile;
  // Captures identity by reference, so clearing its ML-KEM key further down still affects what is
  // published.
  auto published = [&](bool changed) -> platform::Status {
    auto st = persistWalletIdentityEventOnceTx(ctx, tx, identity, networkConfig, changed);
    if (!st) return platform::fail(std::move(st.error()).wrap("faucet wallet identity"));
    return {};
  };

  // FOR UPDATE holds the row until the transaction ends, so the keys compared below cannot change
  // before the update. It locks nothing when the row does not exist, which is why the insert has
  // to handle a conflict.
  auto lockRow = [&] {
    return tx.query(ctx,
                    "SELECT COALESCE(sign_public_key, ''), COALESCE(kem_public_key, '') FROM wallet_keys"
                    " WHERE wallet_id = $1 FOR UPDATE",
                    {faucet.WalletID});
  };
  auto rows = lockRow();
  if (!rows) return platform::fail(std::move(rows.error()));
  if (rows->empty()) {
    // If another transaction is inserting the same wallet, PostgreSQL waits for it to finish. DO
    // NOTHING then reports 0 rows rather than an error that would abort this transaction.
    auto inserted = tx.exec(ctx,
                            "INSERT INTO wallet_keys (wallet_id, public_key, wallet_public_key_ed25519,"
                            " sign_public_key, sign_public_key_algorithm, kem_public_key,"
                            " kem_public_key_algorithm, crypto_profile)"
                            " VALUES ($1, NULL, NULL, $2, $3, $4, $5, $6) ON CONFLICT (wallet_id) DO NOTHING",
                            {faucet.WalletID, faucet.SignPublicKey, kDefaultSignAlgorithm,
                             kem.empty() ? db::Param(std::nullopt) : db::Param(kem),
                             kem.empty() ? db::Param(std::nullopt) : db::Param(kKEMAlgorithm), profile});
    if (!inserted) return platform::fail(std::move(inserted.error()));
    if (*inserted == 1) return published(true);
    // Another grant registered the faucet meanwhile: its row decides like any stored one.
    rows = lockRow();
    if (!rows) return platform::fail(std::move(rows.error()));
    if (rows->empty()) return platform::fail(ErrorCode::Database, "wallet row lock failed");
  }
  const std::string stored(frame::trimSpace((*rows)[0].text(0)));
  const std::string storedKEM(frame::trimSpace((*rows)[0].text(1)));
  // A blank stored key may be filled in, but a different one is never overwritten.
  if (!stored.empty() && stored != faucet.SignPublicKey) {
    return platform::fail(ErrorCode::Conflict,
                          "FAUCET_SENDER_WALLET_ID уже зарегистрирован с другим sign_public_key");
  }
  // NULLIF turns an empty argument into NULL and COALESCE then keeps the stored column. With no
  // ML-KEM key given, both the key and its algorithm are passed empty, so the stored pair stays
  // together.
  auto updated = tx.exec(ctx,
                         "UPDATE wallet_keys SET sign_public_key = COALESCE(NULLIF($2, ''), sign_public_key),"
                         " sign_public_key_algorithm = COALESCE(NULLIF($3, ''), sign_public_key_algorithm),"
                         " kem_public_key = COALESCE(NULLIF($4, ''), kem_public_key),"
                         " kem_public_key_algorithm = COALESCE(NULLIF($5, ''), kem_public_key_algorithm),"
                         " crypto_profile = COALESCE(NULLIF($6, ''), crypto_profile) WHERE wallet_id = $1",
                         {faucet.WalletID, faucet.SignPublicKey, kDefaultSignAlgorithm, kem,
                          kem.empty() ? std::string_view() : kKEMAlgorithm, profile});
  if (!updated) return platform::fail(std::move(updated.error()));
  // Peers keep the first ML-KEM key they learn, as they do for any wallet:
  // a key the tool now gives in place of the stored one is not sent there.
  if (!storedKEM.empty() && storedKEM != kem) identity.KEMPublicKey.clear();
  // Reports a change when the signing key was blank before, or when a first ML-KEM key arrived.
  // Replacing a stored ML-KEM key M1 with M2 updates the table but passes false, with the key
  // already cleared from identity.
  return published(stored.empty() || (storedKEM.empty() && !kem.empty()));
}

// Locks the faucet and the signup wallet with one query and confirms that both exist. The rows
// come back in no fixed order, so each is matched by id.
platform::Status lockSignupWalletRows(const platform::Context& ctx, db::Tx& tx,
                                      std::string_view faucetWalletID, std::string_view walletID) {
  auto rows = tx.query(ctx, "SELECT wallet_id FROM wallet_keys WHERE wallet_id IN ($1, $2) FOR UPDATE",
                       {faucetWalletID, walletID});
  if (!rows) return platform::fail(std::move(rows.error()));
  bool faucet = false, wallet = false;
  // Both flags are tested for each row, so when the two ids are equal the single row returned
  // satisfies both.
  for (auto row : *rows) {
    std::string_view id = row.text(0);
    faucet = faucet || id == faucetWalletID;
    wallet = wallet || id == walletID;
  }
  if (!faucet || !wallet) return platform::fail(ErrorCode::NotFound, "wallet row lock failed");
  return {};
}

// Allows the faucet when at least one issuer entry fits its wallet, status and relay URL. A policy
// whose issuers is absent or not an array allows nobody.
bool faucetPolicyAllowsIssuer(const Json& policy, std::string_view relayBaseURL,
                              std::string_view faucetWalletID) {
  const std::string base = frame::normalizeRelayBaseURL(relayBaseURL);
  const Json& issuers = frame::member(policy, "issuers");
  if (!issuers.is_array()) return false;
  for (const Json& entry : issuers.as_array()) {
    const std::string id = frame::relayString(frame::member(entry, "wallet_id"));
    const std::string status = frame::relayString(frame::member(entry, "status"));
    const std::string url =
        frame::normalizeRelayBaseURL(frame::relayString(frame::member(entry, "relay_base_url")));
    // A mismatch moves on to the next entry instead of refusing, so one wallet may be listed
    // several times, for instance once per relay. The form check keeps a blank id in an entry from
    // matching a blank faucetWalletID.
    if (!isWalletID(id) || id != faucetWalletID) continue;
    // A blank status counts as active. The comparison is exact, so "Active" is passed over.
    if (!status.empty() && status != "active") continue;
    // The URLs are compared only when both are non-empty after normalizing; an entry without one
    // applies to whichever relay asks.
    if (url.empty() || base.empty() || url == base) return true;
  }
  return false;
}

}  // namespace meshd::wallets
