// A peer's certified transfer, applied here from its settlement event
// ("certified_wallet_transfer_applied"): the same certificate rows and money
// rows as on the node that certified it, in one serializable transaction,
// without a certificate of this node's own. A repeat of an applied transfer
// only rewrites its applied-tx payload.
//
// Only events that came from an authenticated relay reach this (the caller's
// business). When the event carries the client's signature, it must verify
// against the sender's registered key on this node (or, for a delegate-signed
// transfer, the delegate's key of a rule of the sender known here) before any
// money moves: a relay cannot spend a wallet it holds no signature for.
#pragma once

#include <vector>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "meshd/frame/app.h"
#include "meshd/frame/coercion.h"
#include "meshd/ledger/certificate_signature.h"
#include "meshd/ledger/state.h"
#include "meshd/ledger/peer_transfer_authority.h"
#include "meshd/ledger/records.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::ledger {

inline constexpr std::string_view kCertifiedTransferAppliedEvent = "certified_wallet_transfer_applied";

// True when the transfer was applied now or had been applied before with the
// same content; false in every other case, without a reason. While another
// path of this process applies the same transfer, with leaveBusy (the network
// events path, which offers an item again later) false at once; without it
// (the sync log, whose event has no later) the outcome of that path when it
// applied the same event, else this one's own apply after it. Only a
// certificate signed by a financial validator of this node, for a transfer
// its sender signed or the system made (peer_transfer_authority.h), moves units.
bool applyCertifiedWalletTransferEvent(frame::App& app, const platform::Context& ctx,
                                       const platform::json::Json& payload, bool leaveBusy = false);

// A peer's transfer as its event describes it, before any check; none when
// the tx hash, a wallet id or the key is unusable (the event is refused).
struct peerCertifiedTransfer {
  platform::json::Json Certificate;  // the payload without "event_type"
  walletTransferRequest Request;
  WalletLedgerTransferMetadata Metadata;
  peerTransferClaim Claim;
};
std::optional<peerCertifiedTransfer> peerCertifiedTransferFromEvent(const platform::json::Json& payload);

// A peer transfer's key claimed for this process's apply, with the event text
// it applies; given back, with its outcome, when the claim goes.
class certifiedPeerClaim {
 public:
  certifiedPeerClaim(frame::App& app, std::string key, std::shared_ptr<State::certifiedPeerApply> apply)
      : app_(&app), key_(std::move(key)), apply_(std::move(apply)) {}
  certifiedPeerClaim(certifiedPeerClaim&& other) noexcept
      : app_(std::exchange(other.app_, nullptr)),
        key_(std::move(other.key_)),
        apply_(std::move(other.apply_)),
        applied_(other.applied_) {}
  certifiedPeerClaim(const certifiedPeerClaim&) = delete;
  certifiedPeerClaim& operator=(const certifiedPeerClaim&) = delete;
  certifiedPeerClaim& operator=(certifiedPeerClaim&&) = delete;
  ~certifiedPeerClaim();

  // The outcome given to a path that waits for this claim (false until set).
  void settle(bool applied) { applied_ = applied; }

 private:
  frame::App* app_;
  std::string key_;
  std::shared_ptr<State::certifiedPeerApply> apply_;
  bool applied_ = false;
};

// The claim of the key for this event; none while another path of this
// process applies it (its outcome is that path's, and waiting on its lock
// would only repeat it).
std::optional<certifiedPeerClaim> claimCertifiedPeerTransfer(frame::App& app, std::string_view key,
                                                             const platform::json::Json& payload);

// Waits, without any lock of the database, until no path of this process
// applies the key: true when the one that did applied this same event (its
// outcome is then this event's), false when it did not, was another event,
// or the context ended first (the caller applies it itself or gives up).
bool awaitCertifiedPeerOutcome(frame::App& app, const platform::Context& ctx, std::string_view key,
                               const platform::json::Json& payload);

// Whether a path of this process is applying this event's transfer now.
bool certifiedPeerTransferApplying(frame::App& app, const platform::json::Json& payload);

// The certificate's signer among the validators and the transfer's authority
// (peer_transfer_authority.h): what must hold before the transfer moves units.
bool peerCertifiedTransferAuthorized(frame::App& app, const platform::Context& ctx,
                                     const platform::json::Json& payload, const peerCertifiedTransfer& transfer,
                                     const frame::TextList& validators, ledgerCertifierKeys* keys = nullptr);

// Verifies the certifier's and the sender's signatures of these certified
// transfer payloads, with the keys the database holds now, only for the
// verifier's result cache: a page fetched ahead is verified on the fetching
// thread, and peerCertifiedTransferAuthorized then finds the answers there.
// It decides nothing (every check runs again in the apply, with the keys read
// then) and leaves no other cache filled.
void verifyCertifiedTransferSignaturesAhead(frame::App& app, const platform::Context& ctx,
                                            const std::vector<platform::json::Json>& payloads);

// A peer's delivery of a transfer stored here already: the same transfer
// (certifiedWalletEnsureSame) under the same hold as its applied certificate,
// else the refusal. Only its payload is then rewritten.
platform::Status peerCertifiedRepeatSame(std::string_view txHashText, const SettlementResult& stored,
                                         const walletTransferRequest& request,
                                         const platform::json::Json& appliedCertificate, std::string_view holdID);

// The transaction of a peer's transfer; the certificate is the payload without "event_type".
platform::Status applyCertifiedWalletCertificatePayload(frame::App& app, const platform::Context& ctx,
                                                        const platform::json::Json& certificate,
                                                        const walletTransferRequest& request,
                                                        const WalletLedgerTransferMetadata& metadata);

// "signature_hex" as bytes: the whole hex pairs before the first character that
// is not a hex digit (or before a final unpaired digit).
Bytes certifiedEventSignatureBytes(std::string_view signatureHex);

}  // namespace meshd::ledger
