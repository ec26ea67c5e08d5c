// A wallet's registered identity in wallet_keys: the one writer of its row, the
// registration of a signup, the identity operation that carries it to the
// other relays and the apply of such an operation received from a peer.
//
// Signups carry no signature, so a stored identity only ever grows: the signing
// key, its algorithm and the crypto profile are fixed by the first
// registration that gives a key, and an ML-KEM key may be added once but never
// replaced.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/wallets/signup_input.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::wallets {

inline constexpr std::string_view kWalletIdentitySchema = "orvek.relay.wallet.identity.v1";
inline constexpr std::string_view kWalletIdentityOperationType = "wallet_identity_registered";

struct walletSignupUpsert {
  bool Created = false;  // the row was inserted
  // The identity as the row holds it after the write (the stored algorithm,
  // profile and ML-KEM key where they were kept).
  walletSignupInput Stored;
};

// Writes the input's identity in the caller's transaction, the row locked
// until it ends. A new wallet gets a row; a key-less row gets the identity; a
// row with the same signing key is kept as it is, except that an ML-KEM key
// is added when it has none. A different signing key is kSignKeyRotationRefused,
// a different ML-KEM key kKEMKeyReplacementRefused; database errors come back
// unchanged.
platform::Result<walletSignupUpsert> upsertSignupWallet(const platform::Context& ctx, platform::db::Tx& tx,
                                                        const walletSignupInput& input);

// Registers a checked signup and its identity operation in one transaction on
// the hot pool: "created" for a new row, else "existing". An input that failed
// its checks is refused with its error text.
platform::Result<std::string> registerSignupWalletIdentity(frame::App& app, const platform::Context& ctx,
                                                           const walletSignupInput& input);

// The identity operation payload (11 keys, schema kWalletIdentitySchema); none
// unless the wallet id is valid and the signing key is not blank. The origin is
// this node's configured base URL ("" when none).
std::optional<platform::json::Json> walletIdentityEventPayload(const walletSignupInput& input);

// Hands the identity operation ("wallet_identity:" + wallet id, origin this
// node's base URL or "local") to replication in the caller's transaction.
// False when there is no payload or replication keeps no operations here.
platform::Result<bool> persistWalletIdentityEventTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                    const walletSignupInput& identity,
                                                    const platform::json::Json& networkConfig);

// The same for an identity that is written on every use of the wallet (the
// faucet's, registered by each grant): handed over when `changed` (the row was
// written or gained a key here) or while no operation of the wallet is
// recorded, so peers learn it once and a grant adds no write of its own.
platform::Result<bool> persistWalletIdentityEventOnceTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                        const walletSignupInput& identity,
                                                        const platform::json::Json& networkConfig,
                                                        bool changed);

// Applies an identity operation received from a peer: the same checks and the
// same row rules as a signup, in a transaction of its own. True when it was
// committed; every failure (bad input, no database, a refused key change, a
// database error) is false and leaves wallet_keys as it was.
bool applyWalletIdentityEvent(frame::App& app, const platform::Context& ctx,
                              const platform::json::Json& operation);

}  // namespace meshd::wallets
