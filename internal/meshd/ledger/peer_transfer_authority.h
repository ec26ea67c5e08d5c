// What lets a peer's transfer move units here, checked from this node's own
// data before any money row is written. A transfer the wallet signed: its
// signature over the rebuilt request verifies against the sender's registered
// key (or the delegate key of a transfer rule of the sender that this node
// holds) and the tx hash is the one of that signed request. A nonce fee or
// block billing leg: the payer's signature over the leg's signing text, rebuilt
// from the leg, whose once-only key is the leg's key. A transfer the
// system makes without a wallet's signature: a registry join fee that carries
// out a join this node holds on its own chain (naming this payer, amount and tx
// hash, paid to this node's dev fund), or a governance deposit capture that
// carries out a finalized vote of this node's chain whose result takes the
// proposer's deposit to this node's penalty wallet, or a settled spend item of
// a certified settlement batch this node holds (settlement_transfer.h).
// Anything else is refused.
#pragma once

#include <string>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/ledger/records.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::ledger {

// One transfer of a peer's event as the event describes it.
struct peerTransferClaim {
  walletTransferRequest Request;  // sender, receiver, amounts, reason, references, key, memo
  int64_t CreatedAtMicro = 0;
  std::string DelegatePubkey;
  std::string ClientSignature;  // the signature text as sent; the hex of Signature when the event has none
  Bytes Signature;
  Bytes TxHash;
};

// The first claim without an authorization is the error; nothing is changed.
platform::Status authorizePeerTransfers(frame::App& app, const platform::Context& ctx,
                                        const std::vector<peerTransferClaim>& claims);

}  // namespace meshd::ledger
