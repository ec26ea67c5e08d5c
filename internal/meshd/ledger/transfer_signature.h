// Proof that the sender's key signed a public transfer: the sender's own
// ML-DSA-65 key, or the key of a delegate that an active delegated spend rule
// lets transfer to this receiver within its limits. A checked transfer's
// metadata comes out; a refusal is the error answer to send.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/records.h"
#include "meshd/wallets/wallet_signature.h"
#include "platform/context.h"
#include "platform/crypto/digest.h"

namespace meshd::ledger {

// Half the window either side of this node's clock in which a transfer's
// microtimestamp is accepted, bounds included.
inline constexpr int64_t kWalletTransferTimestampWindowMicro = 5'000'000;

// "QORv3|op=transfer|sender=..|receiver=..|amount=..|microtimestamputc=..|memo=.."
// and "|delegate_pubkey=<key as sent>" when the request has a delegate key.
std::string walletTransferSigningText(const walletTransferRequest& req);
// SHA3-256 of the signing text: what the wallet's key signs.
platform::crypto::Digest256 walletTransferMessageHash(const walletTransferRequest& req);

// One ML-DSA-65 check of the transfer's digest against the key: nothing when
// it holds; 503 "wallet signature verifier failed" when lattix could not
// decide, else 403 "wallet transfer signature is invalid".
std::optional<walletLedgerErrorPayload> verifyWalletTransferSignature(frame::App& app,
                                                                      const platform::Context& ctx,
                                                                      const walletTransferRequest& req,
                                                                      Bytes signature, Bytes publicKey);

// Signature present, microtimestamp positive and within the window of nowMicro.
std::optional<walletLedgerErrorPayload> walletTransferClientPreflight(const walletTransferRequest& req,
                                                                      int64_t nowMicro);

// The signature checks in their order (signature present, timestamp positive
// and within the window of nowMicro, database, verifier, then the owner's or
// the delegate's checks).
std::expected<WalletLedgerTransferMetadata, walletLedgerErrorPayload> publicWalletTransferMetadata(
    frame::App& app, const platform::Context& ctx, const walletTransferRequest& req, int64_t nowMicro);
// The verification of a transfer signed by the sender's own key, asked of
// lattix on a thread of its own, so that the caller can prepare the transfer
// while it waits. The checks before lattix are done when it exists.
// Destroying it waits for lattix's answer.
class walletTransferSignatureCheck {
 public:
  // ownThread false: verified here, before the constructor returns.
  walletTransferSignatureCheck(frame::App& app, const platform::Context& ctx,
                               const platform::crypto::Digest256& digest, wallets::walletSignatureInputs inputs,
                               bool ownThread);
  walletTransferSignatureCheck(const walletTransferSignatureCheck&) = delete;
  walletTransferSignatureCheck& operator=(const walletTransferSignatureCheck&) = delete;

  // Waits for the verdict the first time: nothing when the signature holds,
  // else the refusal publicWalletTransferMetadata answers.
  const std::optional<walletLedgerErrorPayload>& verdict();

 private:
  void verify();

  frame::App& app_;
  const platform::Context& ctx_;
  const platform::crypto::Digest256 digest_;
  wallets::walletSignatureInputs inputs_;
  wallets::walletSignatureOutcome outcome_;  // written by the thread, read after the join
  std::optional<walletLedgerErrorPayload> verdict_;
  bool decided_ = false;
  std::jthread thread_;  // last: joined before the members it writes go
};

// A transfer's metadata, checked, or still waiting for the verdict of its
// signature (Pending).
struct walletTransferSignatureStart {
  WalletLedgerTransferMetadata Metadata;
  std::unique_ptr<walletTransferSignatureCheck> Pending;
};
// publicWalletTransferMetadata with the sender's own key's verification left
// running: the same checks in the same order, a refusal before lattix answered
// at once. A delegate-signed request is checked whole here. ctx must outlive
// the Pending check.
std::expected<walletTransferSignatureStart, walletLedgerErrorPayload> startPublicWalletTransferSignatureCheck(
    frame::App& app, const platform::Context& ctx, const walletTransferRequest& req, int64_t nowMicro,
    bool ownThread = true);

// The signature checks of a batch's items: each item's checks before lattix
// as it is added (a delegate-signed item is checked whole), then lattix's
// verdicts one after another in the items' order on a thread of their own, so
// that the caller can prepare the batch meanwhile. The first refusal in item
// order is the answer, as when each item was checked whole in turn. ctx must
// outlive it; destroying it waits for lattix.
class walletTransferBatchSignatureCheck {
 public:
  walletTransferBatchSignatureCheck(frame::App& app, const platform::Context& ctx);
  walletTransferBatchSignatureCheck(const walletTransferBatchSignatureCheck&) = delete;
  walletTransferBatchSignatureCheck& operator=(const walletTransferBatchSignatureCheck&) = delete;

  // The item's metadata, or its refusal before lattix (which an earlier
  // item's verdict still comes before).
  std::expected<WalletLedgerTransferMetadata, walletLedgerErrorPayload> add(const walletTransferRequest& req,
                                                                            int64_t nowMicro);
  // Asks lattix about the items added so far, on the thread.
  void start();
  // Waits the first time (verifies here when never started): the refusal of
  // the first item whose signature does not hold, else nothing.
  const std::optional<walletLedgerErrorPayload>& verdict();

 private:
  void verify();

  frame::App& app_;
  const platform::Context& ctx_;
  std::vector<std::pair<platform::crypto::Digest256, wallets::walletSignatureInputs>> pending_;
  std::optional<walletLedgerErrorPayload> verdict_;  // written by the thread, read after the join
  bool started_ = false;
  bool decided_ = false;
  std::jthread thread_;  // last: joined before the members it uses go
};

// The metadata a signed transfer is known by (tx hash, signed message, signing
// time, memo), from the request alone: nothing is checked or decoded.
WalletLedgerTransferMetadata walletTransferSignedIdentity(const walletTransferRequest& req);

// A delegate-signed request: the newest active transfer rule of the sender and
// delegate key, its scope and limits, then the delegate's signature.
std::expected<WalletLedgerTransferMetadata, walletLedgerErrorPayload> publicWalletTransferDSRMetadata(
    frame::App& app, const platform::Context& ctx, const walletTransferRequest& req);

// The newest active transfer rule of the wallet and delegate key (its id), with
// the receiver checked against its scope and the amount against its limits
// when they are given; a refusal is the transfer route's error answer.
std::expected<int64_t, walletLedgerErrorPayload> checkWalletTransferDSRRule(
    frame::App& app, const platform::Context& ctx, std::string_view walletID, std::string_view delegateKey,
    std::optional<std::string_view> receiver, std::optional<std::string_view> amountUnits);

// Empty, "any" and "relay_only" admit every receiver; any other scope only the
// trimmed entries of the allowed wallets' JSON list.
bool walletTransferDSRScopeAllows(std::string_view scope, std::string_view allowedWallets,
                                  std::string_view receiver);

// The metadata of a peer's certified transfer, from its event payload; nothing
// is verified here.
WalletLedgerTransferMetadata certifiedWalletTransferMetadataFromPayload(const platform::json::Json& payload,
                                                                        Bytes txHash, Bytes signature,
                                                                        const walletTransferRequest& req);

}  // namespace meshd::ledger
