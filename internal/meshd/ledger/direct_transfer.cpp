// The direct (uncertified) transfer of the wallet ledger store, used by reward
// payouts: one serializable transaction, applied at most once per idempotency
// key. Its statements travel in three pipelines (lookups, reads, writes), so
// the transaction costs five round trips whatever the history (one more
// without an App, to ask whether the certified queue table exists).
#include <array>
#include <chrono>
#include <limits>

#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/certified_apply.h"
#include "meshd/ledger/certified_rows.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/ledger/wallet_ledger_repository.h"
#include "meshd/wallets/balance_caches.h"
#include "meshd/wallets/balance_snapshot.h"
#include "meshd/wallets/signed_message_once.h"
#include "meshd/wallets/wallet_id.h"
#include "platform/crypto/digest.h"
#include "platform/db/pipeline.h"

namespace meshd::ledger {

namespace {

using platform::db::Rows;

constexpr std::string_view kDefaultReference = "ledger_transfer";
// The optional tables the transfer writes or reads, asked once per transaction.
enum TransferTable : size_t {
  kTransferCirculation,
  kTransferHolds,
  kTransferIndex,
  kTransferProjection,
  kTransferBalanceCache,
  kTransferCacheState,
  kTransferCertificates,
  kTransferTableCount,
};
constexpr std::array<std::string_view, kTransferTableCount> kTransferTables = {
    "total_circulation_cache",  "wallet_balance_holds", "wallet_transaction_index",
    "wallet_ledger_projection", "wallet_balance_cache", "wallet_balance_cache_state",
    "ledger_certificates"};

int64_t nowMicro() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t nowUnix() {
  return nowMicro() / 1000000;
}

using platform::crypto::hexEncode;

std::string trimmed(std::string_view s) {
  return std::string(frame::trimSpace(s));
}

platform::Error transferError(platform::Error e) {
  return std::move(e).wrap("direct transfer");
}

// The replay rule: the stored transfer of the key must name the same move.
platform::Status ensureSameTransfer(const SettlementResult& stored, const SettlementResult& fresh) {
  if (stored.FromWalletID != fresh.FromWalletID || stored.ToWalletID != fresh.ToWalletID ||
      stored.AmountUnits != fresh.AmountUnits || stored.ReferenceType != fresh.ReferenceType ||
      stored.ReferenceID != fresh.ReferenceID || stored.TxID != fresh.TxID)
    return std::unexpected(ledgerIdempotencyConflictError());
  return {};
}

}  // namespace

platform::Result<SettlementResult> SQLWalletLedgerRepository::TransferWithMetadata(
    const platform::Context& ctx, std::string_view from, std::string_view to, std::string_view amountText,
    std::string_view reasonText, std::string_view referenceTypeText, std::string_view referenceIDText,
    std::string_view idempotencyKeyText, const WalletLedgerTransferMetadata& metadata) {
  auto amount = frame::positiveUnits(amountText);
  if (!amount) return std::unexpected(std::move(amount.error()));
  if (*amount > std::numeric_limits<int64_t>::max()) return std::unexpected(ledgerInvalidAmountError());
  const int64_t amount64 = static_cast<int64_t>(*amount);

  const std::string sender = trimmed(from), receiver = trimmed(to);
  const std::string referenceID = trimmed(referenceIDText), key = trimmed(idempotencyKeyText);
  std::string reason = trimmed(reasonText), referenceType = trimmed(referenceTypeText);
  if (reason.empty()) reason = std::string(kDefaultReference);
  if (referenceType.empty()) referenceType = std::string(kDefaultReference);
  if (!wallets::isWalletID(sender) || !wallets::isWalletID(receiver))
    return std::unexpected(ledgerWalletNotFoundError());
  if (sender == receiver || referenceID.empty() || key.empty())
    return std::unexpected(ledgerIdempotencyConflictError());
  if (!writesEnabled_) return std::unexpected(ledgerWritesDisabledError());
  if (!pool_) return std::unexpected(ledgerBackendUnavailableError());

  const Bytes txHash = metadata.TxHash.empty() ? ledgerTransferTxHash(key) : metadata.TxHash;
  const Bytes signature = metadata.Signature.empty() ? ledgerSyntheticSignature(key) : metadata.Signature;
  const int64_t createdAt = metadata.CreatedAtMicro >= 1 ? metadata.CreatedAtMicro : nowMicro();
  std::optional<std::string> memo;
  if (!metadata.MemoSet) {
    memo = cutUTF8Bytes(reason, kLedgerMemoBytes);
  } else if (std::string m = trimmed(metadata.Memo); !m.empty()) {
    memo = std::move(m);
  }
  const int64_t settledAt = nowUnix();
  const SettlementResult fresh{"settled",     hexEncode(txHash), "", amount->str(), sender, receiver,
                               referenceType, referenceID,       ""};

  // The transfer shares the certified engine's queue, as its first attempts
  // do: a certified attempt that queues after losing then runs alone, and
  // cannot lose to a direct transfer again. The App's lookup comes before the
  // connection is taken (it takes one of its own); a failed one fails the
  // transfer, as a queue taken for absent would let it lose again.
  bool queue = false;
  if (app_) {
    auto tables = certifiedOptionalTablesCached(*app_, ctx);
    if (!tables) return std::unexpected(transferError(std::move(tables.error())));
    queue = tables->Queue;
  }
  auto conn = pool_->acquire(ctx);
  if (!conn) return std::unexpected(transferError(std::move(conn.error())));
  if (!app_) {
    auto has = conn->query(ctx, "SELECT to_regclass('ledger_height_queue') IS NOT NULL");
    if (!has) return std::unexpected(transferError(std::move(has.error())));
    queue = !has->empty() && (*has)[0].text(0) == "t";
  }
  auto attempt = [&](bool alone) -> platform::Result<SettlementResult> {
    auto tx = conn->begin(ctx, platform::db::TxOptions{platform::db::IsolationLevel::Serializable, false});
    if (!tx) return std::unexpected(transferError(std::move(tx.error())));

    // Lookups (after the queue lock, which takes no snapshot): the key's lock,
    // its stored transfer, the optional tables, and for a transfer made on a
    // wallet's signature the message's first use.
    const wallets::signedMessage& signedMsg = metadata.SignedMessage;
    std::vector<platform::db::Statement> lookups;
    if (queue) lookups.push_back({certifiedWalletQueueLockSQL(alone), {}});
    const size_t keyAt = lookups.size();
    lookups.push_back({"SELECT pg_advisory_xact_lock(hashtext($1))", {"wallet-ledger-transfer:" + key}});
    lookups.push_back(transferByIdempotencyStatement(key, true));
    lookups.push_back(frame::tablesExistStatement(kTransferTables));
    if (!signedMsg.empty()) {
      lookups.push_back(wallets::signedMessageLocksStatement({signedMsg}));
      lookups.push_back(wallets::signedMessageUsesStatement({signedMsg}));
    }
    auto looked = platform::db::exec_pipeline(ctx, *conn, lookups);
    if (!looked) return std::unexpected(transferError(std::move(looked.error())));
    if (!signedMsg.empty()) {
      auto uses = wallets::signedMessageUsesFromRows((*looked)[keyAt + 4]);
      if (!uses) return std::unexpected(transferError(std::move(uses.error())));
      if (auto it = uses->find(wallets::signedMessageSeed(signedMsg)); it != uses->end()) {
        // The message moved money before: that transfer is the answer.
        auto first = sqlTransferByIdempotencySnapshot(ctx, sqlQueryer(*tx), it->second.IdempotencyKey);
        (void)tx->rollback(ctx);
        if (!first) return std::unexpected(transferError(std::move(first.error())));
        if (!*first || (*first)->FromWalletID != sender || (*first)->ToWalletID != receiver ||
            (*first)->AmountUnits != fresh.AmountUnits)
          return std::unexpected(ledgerIdempotencyConflictError());
        return **first;
      }
    }
    auto stored = scanSQLTransferByIdempotency((*looked)[keyAt + 1]);
    if (!stored) return std::unexpected(transferError(std::move(stored.error())));
    auto tables = frame::tablesExistFromRows((*looked)[keyAt + 2], kTransferTableCount);
    if (!tables) return std::unexpected(transferError(std::move(tables.error())));
    const std::vector<bool>& has = *tables;

    if (*stored) {
      if (auto same = ensureSameTransfer(**stored, fresh); !same)
        return std::unexpected(std::move(same.error()));
      if (auto audit = sqlEnsureRewardPayoutAudit(ctx, *tx, key, **stored, metadata); !audit)
        return std::unexpected(std::move(audit.error()));
      if (auto done = tx->commit(ctx); !done) return std::unexpected(transferError(std::move(done.error())));
      return **stored;
    }

    // Reads, in lock order: wallet rows, circulation row, the figures.
    std::vector<platform::db::Statement> reads;
    const bool reward = referenceType == kRewardPayoutReference;
    if (reward) reads.push_back(referenceSettledStatement(referenceType, referenceID, key));
    const size_t walletsAt = reads.size();
    reads.push_back(lockTransferWalletsStatement(sender, receiver));
    if (has[kTransferCirculation]) reads.push_back(wallets::circulationLockStatement());
    const size_t snapshotAt = reads.size();
    reads.push_back(wallets::historicalSnapshotStatement(sender, receiver));
    const size_t holdsAt = reads.size();
    if (has[kTransferHolds]) reads.push_back(activeHoldsStatement(sender));
    const size_t ttxAt = reads.size();
    reads.push_back(ttxHashExistsStatement(txHash));
    auto read = platform::db::exec_pipeline(ctx, *conn, reads);
    if (!read) return std::unexpected(transferError(std::move(read.error())));
    if (reward) {
      if (auto ok = referenceNotSettledFromRows((*read)[0]); !ok)
        return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = lockedTransferWalletsFromRows((*read)[walletsAt], sender, receiver); !ok)
      return std::unexpected(std::move(ok.error()));
    auto snap = wallets::historicalSnapshotFromRows((*read)[snapshotAt]);
    if (!snap) return std::unexpected(transferError(std::move(snap.error())));
    BigInt held = 0;
    if (has[kTransferHolds]) {
      auto h = unitsFromRows((*read)[holdsAt]);
      if (!h) return std::unexpected(transferError(std::move(h.error())));
      held = std::max(*h, BigInt(0));
    }
    // Units held for a pending obligation are not the sender's to spend.
    if (snap->SenderUnits - held < *amount ||
        wallets::futurePositiveSupplyExceedsMint(snap->SenderUnits, snap->ReceiverUnits, snap->MintedUnits,
                                                 snap->PositiveSupply, *amount))
      return std::unexpected(ledgerInsufficientBalanceError());
    auto ttxExists = ttxHashExistsFromRows((*read)[ttxAt]);
    if (!ttxExists) return std::unexpected(transferError(std::move(ttxExists.error())));
    if (*ttxExists) return std::unexpected(ledgerIdempotencyConflictError());

    // Writes: the money rows, then the read models in their fixed order.
    const BigInt senderAfter = snap->SenderUnits - *amount;
    const BigInt receiverAfter = snap->ReceiverUnits + *amount;
    const BigInt positiveAfter = wallets::futurePositiveSupply(
        snap->SenderUnits, snap->ReceiverUnits, snap->MintedUnits, snap->PositiveSupply, *amount);
    std::vector<platform::db::Statement> writes;
    writes.push_back(
        {"INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo)"
         " VALUES (decode($1, 'hex'), $2, $3, $4, decode($5, 'hex'), $6, $7)",
         {fresh.TxID, sender, receiver, amount64, hexEncode(signature), createdAt, memo}});
    if (has[kTransferIndex])
      writes.push_back(
          walletTransactionIndexInsert(txHash, sender, receiver, amount64, createdAt, memo.value_or("")));
    writes.push_back(
        {"INSERT INTO wallet_ledger_transfers (tx_hash, sender, receiver, amount_units, status, reason,"
         " reference_type, reference_id, idempotency_key, created_at, settled_at)"
         " VALUES (decode($1, 'hex'), $2, $3, $4::numeric, 'settled', $5, $6, $7, $8, $9, $9)",
         {fresh.TxID, sender, receiver, fresh.AmountUnits, reason, referenceType, referenceID, key,
          settledAt}});
    auto audit = rewardPayoutAuditStatement(key, fresh, metadata);
    if (!audit) return std::unexpected(std::move(audit.error()));
    const size_t auditAt = writes.size();
    if (*audit) writes.push_back(std::move(**audit));
    if (!signedMsg.empty())
      writes.push_back(
          wallets::recordSignedMessageUsesStatement({{signedMsg, {"ledger_transfer", key, fresh.TxID}}}));
    if (has[kTransferProjection])
      writes.push_back(wallets::legacyProjectionMove(
          {{sender, snap->SenderUnits, -*amount}, {receiver, snap->ReceiverUnits, *amount}}));
    if (has[kTransferBalanceCache]) {
      writes.push_back(wallets::walletBalanceCacheUpsert(sender, senderAfter));
      writes.push_back(wallets::walletBalanceCacheUpsert(receiver, receiverAfter));
    }
    if (has[kTransferCirculation]) writes.push_back(wallets::totalCirculationUpsert(positiveAfter));
    if (has[kTransferCacheState])
      writes.push_back(
          wallets::walletBalanceCacheStateUpdate(has[kTransferCertificates], has[kTransferCirculation]));
    auto written = platform::db::exec_pipeline(ctx, *conn, writes);
    if (!written) return std::unexpected(transferError(std::move(written.error())));
    if (*audit) {
      if (auto ok = rewardPayoutAuditFromRows((*written)[auditAt]); !ok)
        return std::unexpected(std::move(ok.error()));
    }
    if (auto done = tx->commit(ctx); !done) return std::unexpected(transferError(std::move(done.error())));
    return fresh;
  };
  auto result = attempt(false);
  // A transfer that lost a serialization race to another queued writer runs
  // once more alone: the exclusive queue lock keeps every other one out from
  // before its snapshot to its commit, so under steady traffic it cannot keep
  // losing (a caller's own retries could all lose, one after another).
  if (!result && queue && platform::db::is_retryable(result.error()) && !conn->broken() && !ctx.done())
    result = attempt(true);
  return result;
}

}  // namespace meshd::ledger
