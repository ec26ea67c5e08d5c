// The three JSON records of a certified transfer and their recipes: the intent
// (what was asked; gives the intent id and the idempotency payload hash), the
// certificate (the outcome at one ledger height, linked to the certificate
// before it) and the votes inside it. No key signs them: every id, hash and
// vote "signature" is a stable payload id, so every node derives the same
// values from the same inputs. Also the financial validators and threshold,
// and the check that keeps a stored certificate immutable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "meshd/frame/app.h"
#include "meshd/frame/coercion.h"
#include "meshd/ledger/records.h"
#include "platform/context.h"
#include "platform/db/pipeline.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::ledger {

using frame::TextList;

// "certified wallet quorum unavailable".
const platform::Error& certifiedWalletQuorumUnavailableError();

// The intent of one transfer; "source_relay" is this node's normal base URL.
Json certifiedWalletIntentPayload(std::string_view txHashText, const walletTransferRequest& request,
                                  const WalletLedgerTransferMetadata& metadata);

// One approving vote per validator, in their order.
Json certifiedWalletVotes(std::string_view roundID, std::string_view batchHash, const TextList& validators);

// The two epochs a certificate carries, from the active network configuration.
struct certificateEpochs {
  int64_t Config = 0;
  int64_t Membership = 0;
};
// A configuration read that failed is the error: a certificate never carries
// the epochs 0 of a record that could not be read.
platform::Result<certificateEpochs> certifiedWalletCertificateEpochs(frame::App& app,
                                                                     const platform::Context& ctx);

// The keys every certificate has, with the round, batch, vote and certificate
// recipes over the transfer key given ("tx_hash" with the hash text of one
// transfer, "tx_hashes" with the list of a batch); the caller adds its own.
Json certifiedWalletCertificateBase(const certificateEpochs& epochs, std::string_view operation,
                                    std::string_view intentID, std::string_view txKey, const Json& txValue,
                                    int64_t height, int64_t threshold, std::string_view prevHash,
                                    const TextList& validators);

// The certificate at a height after the tip whose hash is given (empty at
// height 1), from values already known: it needs no database.
Json buildCertifiedWalletCertificate(const certificateEpochs& epochs, std::string_view intentID,
                                     std::string_view txHashText, int64_t height, int64_t threshold,
                                     const walletTransferRequest& request,
                                     const WalletLedgerTransferMetadata& metadata, std::string_view prevHash,
                                     const TextList& validators);
// The same with the epochs read from the active configuration.
platform::Result<Json> certifiedWalletCertificate(frame::App& app, const platform::Context& ctx,
                                                  std::string_view intentID, std::string_view txHashText,
                                                  int64_t height, int64_t threshold,
                                                  const walletTransferRequest& request,
                                                  const WalletLedgerTransferMetadata& metadata,
                                                  std::string_view prevHash, const TextList& validators);

// The financial validators (normal base URLs, first occurrence kept) and the
// threshold of approving votes (the settlement threshold, else their number).
// A configuration or registry read that failed is the error (a retryable
// backend failure), never a quorum that is unavailable nor the fallback
// relays standing in for the validators: a transfer is never certified, nor a
// peer's certificate accepted, with a validator set the node did not read.
platform::Result<std::pair<TextList, int64_t>> certifiedWalletValidatorsChecked(frame::App& app,
                                                                                const platform::Context& ctx);

// What a certificate of this node is made of, read from one configuration record:
// the validators that vote, the threshold and the epochs the certificate names.
struct certifiedWalletQuorum {
  TextList Validators;
  int64_t Threshold = 0;
  certificateEpochs Epochs;
};
platform::Result<certifiedWalletQuorum> certifiedWalletQuorumChecked(frame::App& app,
                                                                     const platform::Context& ctx);

// A stored certificate at the height whose hash or document differs is
// "ledger certificate conflict at height N"; no row passes. The statement form
// raises that refusal in the database, so that it can sit in a pipeline.
platform::db::Statement ledgerCertificateImmutableStatement(int64_t height, std::string_view certificateHash,
                                                            std::string_view certificateJSON);
platform::Status ensureLedgerCertificateImmutableTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                    int64_t height, std::string_view certificateHash,
                                                    std::string_view certificateJSON);
// The error of that statement as the refusal it stands for; others unchanged.
platform::Error ledgerCertificateConflictFrom(platform::Error err);

// Compact JSON with keys in byte order (no HTML escaping): how a certificate is stored.
std::string certificateJSONText(const Json& certificate);

}  // namespace meshd::ledger
