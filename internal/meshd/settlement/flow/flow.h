// What other areas may call of the settlement life cycle: batch proposal, the
// relays' signed votes, certificates and apply, the settlement routes, the
// events that peers send about them, and the fast read settlements with their
// materializer, proof and projection backfill (meshd_settlement_flow). It sits
// over the ledger, wallets and nonces areas, which themselves write events
// through settlement.h; node/ wires its routes and workers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/json/value.h"

namespace meshd::settlement {

// The seven settlement tables in their fixed order.
struct settlementReadiness {
  bool ready = false;
  std::vector<std::string> missing;  // in table order
};
settlementReadiness settlementTablesReady(frame::App& app, const platform::Context& ctx);

// Most items one batch takes: the policy's limits (1 .. 9999), else
// RELAY_LEDGER_BATCH_MAX_ITEMS (at least 1), else 1000.
int64_t settlementBatchLimit(frame::App& app, const platform::Context& ctx);

// A non-blank query value alone decides, else the request's "dry_run": "1",
// "true" or "yes" in any case.
bool settlementDryRun(const platform::json::Json& request, std::string_view queryValue);

// Whether peer proofs (request signatures and vote signatures) are lifted by
// RELAY_PEER_SIGNATURE_ENFORCE=0. Never while production financial finality is
// on: the switch is then refused, loudly. Every bypass is logged with `where`.
bool settlementPeerProofsLifted(frame::App& app, const platform::Context& ctx, std::string_view where);
// The start-up line about that switch (an error line while it is off).
void logPeerSignatureModeAtStart(frame::App& app);

// The text a relay signs to vote on a batch.
std::string settlementVoteSigningText(std::string_view peerID, std::string_view batchID,
                                      std::string_view batchHash, std::string_view vote);

// The steps; each answer is the dictionary the route writes with 202.
platform::Result<platform::json::Json> createSettlementBatch(frame::App& app, const platform::Context& ctx,
                                                             std::string_view proposerPeerID,
                                                             const platform::json::Json& request);
platform::Result<platform::json::Json> certifySettlementBatch(frame::App& app, const platform::Context& ctx,
                                                              const platform::json::Json& request);
platform::Result<platform::json::Json> applySettlementBatch(frame::App& app, const platform::Context& ctx,
                                                            const platform::json::Json& request, bool dryRun);

// The eight /network/relay/settlement/ routes.
void registerHandlers(frame::HandlerTable& table);

// A peer's settlement event of a type this area owns (batch proposed,
// certified, applied, read-nonce fast settlement): its result; nullopt for any
// other type, which belongs to the ledger.
std::optional<bool> applyOwnedSettlementEvent(frame::App& app, const platform::Context& ctx,
                                              const platform::json::Json& payload);
bool applySettlementBatchEvent(frame::App& app, const platform::Context& ctx,
                               const platform::json::Json& payload);
bool applySettlementCertificateEvent(frame::App& app, const platform::Context& ctx,
                                     const platform::json::Json& payload);
// A peer's applied batch: its status, and its items whose transfers this
// relay's ledger holds marked applied (with their tickets).
bool applySettlementAppliedEvent(frame::App& app, const platform::Context& ctx,
                                 const platform::json::Json& payload);
bool applyReadNonceFastSettlementEvent(frame::App& app, const platform::Context& ctx,
                                       const platform::json::Json& payload);
// False for a read-nonce settlement that lacks what its projection needs
// (a legacy payload); true for every other type.
bool readNonceFastSettlementEventCanProject(const platform::json::Json& payload);

// The materializer task (unless the switch is "0" or there is no pool), and one cycle.
void startReadSettlementMaterializer(frame::App& app);
void runReadSettlementMaterializer(frame::App& app, const platform::Context& ctx);

// The read-nonce projection backfill task, and one attempt: true once the
// node's marker event exists.
void startReadNonceProjectionBackfillWorker(frame::App& app);
bool ensureReadNonceProjectionBackfill(frame::App& app, const platform::Context& ctx);

}  // namespace meshd::settlement
