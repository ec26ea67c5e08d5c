// The wallet_nonce rows and the other rows an issue writes inside its
// transaction: the per-request lock, the payer's balance, both nonce inserts,
// the production replay lookup, the certified mark, the fee-leg ttx rows, the
// delegated spend usage and the fee-leg transaction hash.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/nonces/issue/issue_input.h"
#include "platform/context.h"
#include "platform/crypto/digest.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::nonces {

using platform::crypto::Bytes;

// The delegated spend rule a nonce is paid under (all zero without one).
struct walletNonceDSRContext {
  int64_t RuleID = 0;
  std::string Memo;
  std::string DelegatePubkey;
};

inline constexpr std::string_view kWalletBusy =
    "Кошелёк уже обрабатывает другой запрос, повторите чуть позже.";
inline constexpr std::string_view kNonceParamsConflict =
    "Nonce с таким nonce_id уже существует с другими параметрами.";

// UTC seconds of the microtimestamp as "YYYY-MM-DD HH:MM:SS".
std::string walletNonceCreatedAtText(int64_t microtimestamputc);
// The first 16 bytes of SHA3-256 over "payer|payee|amount|signature|created".
Bytes walletFeeTxHash(std::string_view payer, std::string_view payee, std::string_view amount,
                      std::string_view signature, std::string_view createdAt);
// The relay leg's hash. A pair whose two legs are one text sent as one
// signature (one receiver, one fee) pays both legs, each with a ledger row of
// its own: its relay leg hashes its signature marked with the role, so that
// its row is not taken for the server leg's.
Bytes walletFeeRelayTxHash(const Bytes& serverTxHash, std::string_view payer, std::string_view payee,
                           std::string_view amount, std::string_view signature, std::string_view createdAt);

// The non-waiting transaction lock on hashtext(key); held elsewhere is "wallet advisory lock busy".
platform::Status tryWalletAdvisoryXactLock(const platform::Context& ctx, platform::db::Tx& tx,
                                           std::string_view key);
bool isWalletAdvisoryLockBusy(const platform::Error& err);

// The projection balance (locked when forUpdate), else the history balance.
platform::Result<BigInt> walletBalanceUnits(const platform::Context& ctx, platform::db::Tx& tx,
                                            std::string_view walletID, bool forUpdate);
// The same in a transaction of its own, always rolled back.
platform::Result<BigInt> walletBalanceUnitsSnapshot(frame::App& app, const platform::Context& ctx,
                                                    std::string_view walletID);

// A production nonce is stored with its billing pending: it cannot be consumed
// until markWalletNonceCertified. A unique violation keeps its SQLSTATE 23505.
platform::Status insertWalletReadNonce(const platform::Context& ctx, platform::db::Tx& tx,
                                       std::string_view preSignHash, const walletNonceReadBasicInput& in,
                                       const walletNonceDSRContext& dsr);

struct walletNonceLegacyInsertResult {
  int64_t PendingCount = 0;
  bool Inserted = false;
};
// Inserts when the payer's balance covers this nonce's fees. The balance has
// already paid every earlier nonce's fees (their ttx rows), so those are not
// counted again. A repeated key inserts nothing.
platform::Result<walletNonceLegacyInsertResult> insertWalletReadNonceLegacyIfFunds(
    const platform::Context& ctx, platform::db::Tx& tx, std::string_view preSignHash, const BigInt& balance,
    const BigInt& feeTotal, const walletNonceReadBasicInput& in, const walletNonceDSRContext& dsr);

struct existingWalletNonce {
  bool Found = false;
  bool BillingPending = false;
  std::string Finality;
  Json Meta;
  std::string Conflict;  // kNonceParamsConflict when the stored row differs
};
// The row of the nonce id, locked, compared with the request.
platform::Result<existingWalletNonce> loadExistingWalletNonceForProduction(
    const platform::Context& ctx, platform::db::Tx& tx, std::string_view preSignHash,
    const walletNonceReadBasicInput& in);
Json walletNonceCertifiedReplayMeta(Json meta, std::string_view settlementID, std::string_view certificateID);

// Marks the row certified with the billing meta and makes it consumable.
// Zero rows is "wallet nonce certified mark not found".
platform::Status markWalletNonceCertified(frame::App& app, const platform::Context& ctx,
                                          std::string_view preSignHash, const Json& meta,
                                          const walletNonceReadBasicInput& in);

// One ttx row; an existing tx hash is left alone (false).
platform::Result<bool> insertWalletFeeTxRow(const platform::Context& ctx, platform::db::Tx& tx,
                                            const Bytes& txHash, std::string_view sender,
                                            std::string_view receiver, int64_t amount, const Bytes& signature,
                                            int64_t createdAt);
platform::Status insertWalletFeeTx(const platform::Context& ctx, platform::db::Tx& tx, const Bytes& txHash,
                                   std::string_view sender, std::string_view receiver, int64_t amount,
                                   const Bytes& signature, int64_t createdAt);

// The legacy fee legs' other rows beside the ttx rows this transaction
// wrote: the history index of the wallets, and the projection and balance
// cache rows of those that have a projection row (the others read their
// balance from ttx). A leg whose ttx row was not written moves nothing.
struct legacyFeeLegsWritten {
  bool Server = false;
  bool Relay = false;
};
platform::Status recordLegacyFeeLegsTx(const platform::Context& ctx, platform::db::Tx& tx,
                                       const walletNonceReadBasicInput& in, const Bytes& serverTxHash,
                                       const Bytes& relayTxHash, legacyFeeLegsWritten written);

// The usage row of the nonce's rule (server leg's units), once per server-leg
// tx hash; nothing without a rule. Its WALLET_DSR_USAGE event follows in the
// same transaction, or, for a purchase billed afterwards through the
// certified engine, is held back until the billing paid
// (settleHeldDelegatedSpendUsage): a refused billing drops the row, so that a
// refused purchase never counts against the rule's limits.
enum class usageEvent { Now, HeldUntilPaid };
platform::Status insertDelegatedSpendUsage(const platform::Context& ctx, platform::db::Tx& tx,
                                           const walletNonceDSRContext& dsr,
                                           const walletNonceReadBasicInput& in, const Bytes& serverTxHash,
                                           usageEvent event);
// An error when the usage row was not published or dropped.
platform::Status settleHeldDelegatedSpendUsage(frame::App& app, const walletNonceDSRContext& dsr,
                                               const Bytes& serverTxHash, bool paid);

// Low 64 bits of the units with their sign, as the fee rows carry them.
int64_t walletNonceUnits64(const BigInt& units);

}  // namespace meshd::nonces
