// Projections of received sync events into this node's own copies of the
// replicated tables: block public keys and delegated spend rules. Each runs
// inside the apply transaction, writes nothing on bad data (a "conflict" with
// the check's text) and returns an error only for a database failure, which
// rolls the batch back. Replicated rows carry only the values of the event,
// never this node's clock, so that relays converge.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "meshd/frame/app.h"
#include "meshd/replication/sync_log.h"
#include "meshd/wallets/delegated_spend_rules.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::replication {

// The producer's original record inside an event payload: its "payload" object
// (an object of texts too), the event type (the payload's "event_type", else
// the event's) and the "signature" text; nothing when "payload" is no object.
struct relaySyncOriginal {
  platform::json::Json payload;
  std::string eventType;
  std::string signature;
};
std::optional<relaySyncOriginal> relaySyncOriginalPayload(const relaySyncEvent& e);

// block_pubkey_bound: inserts the binding of a block id that this node does
// not have; an equal binding is "projected" without a write, another one a
// "block_pubkey_conflict:<id>".
platform::Result<relaySyncProjection> projectBlockPubKeySyncEvent(const platform::Context& ctx,
                                                                  platform::db::Tx& tx,
                                                                  const relaySyncEvent& e);

// WALLET_DSR_CREATE, WALLET_DSR_UPDATE_STATUS and WALLET_DSR_USAGE. A creation
// and a status change are taken only with the owner's signature verified
// against the wallet's registered key; a status change only when it is newer
// than the stored one, and never away from "revoked". A creation that is
// delivered again changes nothing.
platform::Result<relaySyncProjection> projectWalletDSRSyncEvent(frame::App& app, const platform::Context& ctx,
                                                                platform::db::Tx& tx,
                                                                const relaySyncEvent& e);
platform::Result<relaySyncProjection> projectWalletDSRCreate(frame::App& app, const platform::Context& ctx,
                                                             platform::db::Tx& tx,
                                                             const platform::json::Json& payload);
platform::Result<relaySyncProjection> projectWalletDSRUpdateStatus(frame::App& app,
                                                                   const platform::Context& ctx,
                                                                   platform::db::Tx& tx,
                                                                   const platform::json::Json& payload,
                                                                   std::string_view envelopeSignature);

// The rule creation of a WALLET_DSR_CREATE payload as this relay reads it
// (the grants as the event states them), or the conflict reason.
std::expected<wallets::delegatedSpendRuleInput, std::string> walletDSRCreationFromEvent(
    const platform::json::Json& payload);

// A limit value: its trimmed text, NULL when empty, an em dash or not a
// decimal 64-bit integer.
std::optional<int64_t> relayNullableInt64(const platform::json::Json& v);

}  // namespace meshd::replication
