// What other areas may call of wallet identity, balances, budgets and
// delegated spend rules. Built so far: the wallet id and its derivation.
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
#pragma once

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "meshd/wallets/wallet_id.h"

#include "meshd/wallets/balance_caches.h"
#include "meshd/wallets/balance_route.h"
#include "meshd/wallets/balance_snapshot.h"

namespace meshd::wallets {

struct State;

// The area's App state (identity, signing-key and balance caches).
frame::AreaState<State> newState(frame::App& app);
// Binds the area's routes to their rows of the route table.
void registerHandlers(frame::HandlerTable& table);

}  // namespace meshd::wallets
