// Who handed this node a peer's certified money event, and the proof that the
// wallet behind each client-signed transfer in it signed it. A peer's event
// moves money here, so it is applied only when it came from an authenticated
// relay: a request whose peer proof holds, or a peer this node pulled it from
// itself. A transfer that carries a client signature is applied only when that
// signature holds for the sender's registered key (or the delegate key of one
// of the sender's transfer rules) and the tx hash is the one it signs.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/ledger/records.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/request.h"

namespace meshd::ledger {

class peerEventOrigin {
 public:
  // The relay that proved its identity on this request (registered standing);
  // nothing when no proof holds.
  static std::optional<peerEventOrigin> fromRequest(frame::App& app, const platform::http::Request& req);
  // A relay of this node's own sync peer list that this node pulled from.
  static peerEventOrigin fromPulledPeer(std::string_view peerBaseURL);
  // A relay whose proof the caller has just checked (a proof holds only once).
  static peerEventOrigin fromProvenPeerID(std::string peerID) { return peerEventOrigin(std::move(peerID)); }

  const std::string& peerID() const { return peerID_; }

 private:
  explicit peerEventOrigin(std::string peerID) : peerID_(std::move(peerID)) {}
  std::string peerID_;
};

// One client-signed transfer of a peer's event, as its wallet signed it.
struct peerSignedTransfer {
  walletTransferRequest Request;  // sender, receiver, amount decimal, memo, microtimestamp, delegate key
  std::string ClientSignature;    // transport text as the wallet sent it
  Bytes Signature;                // the bytes the event stores
  Bytes TxHash;                   // the tx hash the event applies it under
};

// Every transfer must be signed by its sender (or a delegate of one of its
// transfer rules) over the transfer signing text, with the stored signature
// bytes being that signature and the tx hash the one of the signed transfer.
// The first failure is the error; nothing is changed.
platform::Status verifyPeerSignedTransfers(frame::App& app, const platform::Context& ctx,
                                           const std::vector<peerSignedTransfer>& transfers);

}  // namespace meshd::ledger
