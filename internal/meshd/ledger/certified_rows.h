// What a certified transfer leaves in the database, inside the caller's
// serializable transaction: the certificate rows (intent, mempool entry,
// round, batch, certificate, votes), the money rows (ttx movement, history
// index, transfer record, captured hold, projection, balance caches) and the
// finishing rows (applied transaction, apply log, intent and key applied).
//
// Each step also comes as its statements, so that certified apply can send
// them in one pipeline with its commit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/coercion.h"
#include "meshd/ledger/balance_holds.h"
#include "meshd/ledger/records.h"
#include "meshd/wallets/balance_snapshot.h"
#include "platform/context.h"
#include "platform/db/pipeline.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::ledger {

using frame::TextList;
using platform::db::Statement;

// The tables certified apply may find missing and then leaves alone.
struct certifiedOptionalTables {
  bool Holds = false;
  bool HoldEvents = false;
  bool Circulation = false;
  bool Index = false;
  bool BalanceCache = false;
  bool CacheState = false;
  bool Outbox = false;
  bool DSRUsage = false;
  bool Queue = false;  // ledger_height_queue
};
// Through the App's table-existence cache, read before a transaction opens.
// A lookup the database did not answer is an error, never a missing table:
// read as one, the rows of that table would be skipped.
platform::Result<certifiedOptionalTables> certifiedOptionalTablesCached(frame::App& app,
                                                                        const platform::Context& ctx);
// Seen from inside the transaction (one statement).
platform::Result<certifiedOptionalTables> certifiedOptionalTablesTx(const platform::Context& ctx,
                                                                    platform::db::Tx& tx);

// What a movement stores beside its amount: the signature (else the synthetic
// one of the key), the creation time (else now) in microseconds and seconds,
// and the memo (the metadata's when set, else the reason cut to 16 bytes or
// "ledger"; absent when empty).
struct certifiedMoneyValues {
  Bytes signature;
  int64_t createdAtMicro = 0;
  int64_t createdAtUnix = 0;
  std::optional<std::string> memo;
};
certifiedMoneyValues certifiedWalletMoneyValues(const walletTransferRequest& request,
                                                const WalletLedgerTransferMetadata& metadata,
                                                int64_t nowMicro);
int64_t certifiedWalletNowMicro();

// This node's normal base URL, or NULL when none is configured.
platform::db::Param certifiedNodeURLParam();

// md5 of the text the database gives the certificate's stored document, as
// the ledger rows keep it beside the document; none where that text may differ
// from the one rendered here (the database then computes it).
std::optional<std::string> certificatePayloadMD5(const Json& certificate);

// The certificate rows and their vote rows in one statement, the document
// read once (with the immutability check when on); a vote for a peer that is
// not a validator is the quorum error. payloadMD5: certificatePayloadMD5 of
// the certificate certificateJSON is the text of, or none.
platform::Result<std::vector<Statement>> certifiedWalletCertificateRowsStatements(
    const Json& certificate, std::string_view certificateJSON, const TextList& validators,
    std::string_view operation, bool immutabilityCheck, const std::optional<std::string>& payloadMD5);
platform::Status certifiedWalletPersistCertificateWithOperationTx(
    const platform::Context& ctx, platform::db::Tx& tx, const Json& certificate, const TextList& validators,
    std::string_view operation, bool immutabilityCheck);

// Two statements (ledger_votes under the round, ledger_batch_votes under the
// batch); none for no votes. Every vote's normal peer id must be a validator.
platform::Result<std::vector<Statement>> certifiedWalletVoteStatements(std::string_view roundID,
                                                                       std::string_view batchID,
                                                                       const TextList& validators,
                                                                       const Json& votes);
platform::Status certifiedWalletInsertVotesTx(const platform::Context& ctx, platform::db::Tx& tx,
                                              std::string_view roundID, std::string_view batchID,
                                              const TextList& validators, const Json& votes);

// What the money rows are computed from, read (and locked) before them.
struct certifiedMoneyFigures {
  wallets::historicalSnapshot Snapshot;
  frame::BigInt SenderProjection;
  frame::BigInt ReceiverProjection;
  std::optional<BalanceHold> Hold;  // the hold the transfer names, read FOR UPDATE
};

struct certifiedMoneyPlan {
  std::vector<Statement> Statements;
  SettlementResult Result;
  int64_t CreatedAtMicro = 0;  // the movement's time as stored
};
// The money rows of one transfer, through the finishing rows and the cache
// state; the delegated-spend usage (which depends on what its insert did) is
// not among them. They follow the certificate rows of the same certificate,
// whose round holds the document the transfer record and the finishing rows
// store: the certificate's text is not sent again (certificateJSON is unused).
// Refusals: insufficient projection balance, a named hold that is missing or
// does not match.
platform::Result<certifiedMoneyPlan> certifiedWalletMoneyStatements(
    const frame::BigInt& amount, const Bytes& txHash, const Json& certificate,
    std::string_view certificateJSON, const walletTransferRequest& request,
    const WalletLedgerTransferMetadata& metadata, const certifiedMoneyFigures& figures,
    const certifiedOptionalTables& tables, const std::optional<std::string>& payloadMD5 = std::nullopt);
// The same step on its own: reads the figures, writes the rows and the usage.
platform::Result<SettlementResult> certifiedWalletApplyMoneyTx(const platform::Context& ctx,
                                                               platform::db::Tx& tx,
                                                               const frame::BigInt& amount,
                                                               const Bytes& txHash, const Json& certificate,
                                                               const walletTransferRequest& request,
                                                               const WalletLedgerTransferMetadata& metadata);

// The keys' rows applied, each at its height; keyed: a query of (key,
// height), one row a key. Each row is found through its key and written
// through the conflict with itself: as an UPDATE joined to the keys (or an
// `= ANY` of them), a plan made for an unknown number of keys scans the
// whole table while it is small, however few the keys. A key without a row
// gets none.
std::string certifiedKeysAppliedSQL(std::string_view keyed);

// The finishing rows of transfers applied under one certificate: applied
// transactions (an existing one is kept), apply log, intent applied, mempool
// entry gone, keys applied at the height. They follow the certificate rows of
// the same certificate in the same transaction and take its document from the
// round those wrote. payloadMD5: certificatePayloadMD5 of that certificate,
// or none.
Statement certifiedWalletFinalizeStatementOf(const std::vector<std::string>& txHashesText,
                                             const std::vector<std::string>& idempotencyKeys,
                                             const Json& certificate,
                                             const std::optional<std::string>& payloadMD5 = std::nullopt);
Statement certifiedWalletFinalizeStatement(std::string_view txHashText, const Json& certificate,
                                           const walletTransferRequest& request,
                                           const std::optional<std::string>& payloadMD5 = std::nullopt);
platform::Status certifiedWalletFinalizeLedgerTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                 std::string_view txHashText, const Json& certificate,
                                                 const walletTransferRequest& request);
// A missing ledger_applied_txs row is no error; an equal payload is not
// written again (a repeat's write would only add a serialization conflict).
platform::db::Statement certifiedWalletAppliedTxPayloadStatement(std::string_view txHashText,
                                                                 const Json& certificate);
platform::Status certifiedWalletUpdateAppliedTxPayloadTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                         std::string_view txHashText,
                                                         const Json& certificate);

}  // namespace meshd::ledger
