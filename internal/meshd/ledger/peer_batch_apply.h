// A peer's certified batch ("certified_wallet_transfer_batch_applied"): the
// transfers are rebuilt from the certificate the peer published and written
// here under that certificate, as received (height, round, hashes and votes
// are not recomputed), in one serializable transaction. Transfers this node
// already holds must match and are not written again; only the others move
// money. Nothing is applied unless the event came from an authenticated relay
// and every client-signed transfer in it verifies.
#pragma once

#include <vector>

#include "meshd/frame/app.h"
#include "meshd/ledger/certified_batch_records.h"
#include "meshd/ledger/peer_event_origin.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::ledger {

// True when the batch was applied or found applied already; false (nothing
// written) for a malformed event, an item this node cannot accept, and every
// refusal or database error, which are logged.
bool applyCertifiedWalletTransferBatchEvent(frame::App& app, const platform::Context& ctx,
                                            const platform::json::Json& payload,
                                            const peerEventOrigin& origin);

// The items of an event payload, prepared in batch order; refused when an item
// has a bad tx hash, a malformed wallet id, a blank key, or fails preparation.
platform::Result<std::vector<certifiedWalletBatchItem>> certifiedWalletBatchItemsFromPayload(
    const platform::json::Json& payload);

// Writes the items that this node does not hold yet under the certificate.
platform::Status applyCertifiedWalletBatchCertificatePayload(
    frame::App& app, const platform::Context& ctx, const std::vector<certifiedWalletBatchItem>& items,
    const platform::json::Json& certificate);

}  // namespace meshd::ledger
