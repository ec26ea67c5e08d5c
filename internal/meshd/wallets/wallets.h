// What other areas may call of wallet identity, balances, budgets and
// delegated spend rules. The low library (meshd_wallets, this folder) holds
// the wallet id and its derivation, the balance caches, identity and signing
// records and the delegated spend rules listed below; fast finance, budget
// leases, spend tickets, wallet info and the balance cache reconciler read the
// ledger and queue settlement items, so they sit above them in
// meshd_wallets_finance (finance/).
//
//   isWalletID(text)                                   32 ASCII letters or digits
//   base62FromBytes(bytes, width)                      fixed-width base-62 text
//   deriveWalletIDFromSignPublicKey(key, algorithm)    wallet id of an ML-DSA-65 key
//
// Balances and balance caches:
//   querySignupFaucetSnapshot, futurePositiveSupply(ExceedsMint)  balance_snapshot.h
//   updateWalletBalanceCache, updateTotalCirculationCache,
//   updateWalletBalanceCacheStateTx, syncLegacyWalletLedgerProjectionTx,
//   calculateWalletBalanceUnits, zkDevFundWallet                  balance_caches.h
//   handleWalletBalance and its answer cache                      balance_route.h
//
// Delegated spend usage:
//   insertDelegatedSpendUsageTx, appendWalletDSRUsageSyncEventTx,
//   projectWalletDSRUsage, relaySyncSafeDSRUsage,
//   relaySyncDecodeOptionalHex                                    delegated_spend_usage.h
#pragma once

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "meshd/wallets/wallet_id.h"

// Identity and signing-key records:
//   validateBase64URLRawLength(text, bytes)            strict key text of one length (ML-KEM-768)
//   walletTransferHash(...)                            the 16-byte legacy transfer hash
//   decimal9ToUnits(amount)                            a faucet amount text as units
//   parseWalletSignupInput, walletSignupError          signup checks and refusals
//   upsertSignupWallet, registerSignupWalletIdentity   the wallet_keys writer and a signup's transaction
//   applyWalletIdentityEvent(app, ctx, operation)      a peer's identity operation
//   walletSigningRecord, usable()                      a wallet's signing key and whether to trust it
//   fetchWalletSigningRecords(app, ctx, ids)           the cached signing-key lookup
#include "meshd/wallets/balance_caches.h"
#include "meshd/wallets/balance_route.h"
#include "meshd/wallets/balance_snapshot.h"
#include "meshd/wallets/decimal9_units.h"
#include "meshd/wallets/delegated_spend_usage.h"
#include "meshd/wallets/identity.h"
#include "meshd/wallets/signing_records.h"
#include "meshd/wallets/signup_input.h"
#include "meshd/wallets/transfer_hash.h"

// Delegated spend rules:
//   parseWalletDSRCreateInput, createWalletDSRRule, updateWalletDSRStatus,
//   verifyWalletDSROwnerSignature, the value readers       delegated_spend_rules.h
//   canonicalWalletDSRCreateMessageV2, checkWalletDSRCreationSignature,
//   narrowWalletDSRGrants                                  the creation texts and their grants
//   walletDSRRulesByWallet(app, ctx, wallet, status)       the rule list (also the wallet info's)
//   appendWalletDSRCreateSyncEventTx, ...UpdateStatus...   delegated_spend_events.h
#include "meshd/wallets/delegated_spend_events.h"
#include "meshd/wallets/delegated_spend_rules.h"

// Once over what a wallet signed (sender and digest of the signing text):
//   signedMessageOf, signedMessageSeed, the lock, read and record statements,
//   lookupSignedMessageUse(s), isSignedMessageUseConflict     signed_message_once.h
#include "meshd/wallets/signed_message_once.h"

namespace meshd::wallets {

struct State;

// The area's App state (identity, signing-key and balance caches).
frame::AreaState<State> newState(frame::App& app);
// Binds the area's routes to their rows of the route table.
void registerHandlers(frame::HandlerTable& table);

}  // namespace meshd::wallets
