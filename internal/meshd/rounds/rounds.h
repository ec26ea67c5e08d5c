// What other areas may call of the inter-relay ledger-round, shard, committee,
// budget, data-availability and update routes (meshd_rounds): their handlers
// and the record operations behind them. The updater's environment file and
// release manifest, which observability reads below this library, are
// meshd_updater (updater/updater.h). Every record here is a shadow record that moves no
// money; only a committed certificate that extends the chain enters it.
#pragma once

#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "meshd/rounds/peer_records.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::rounds {

namespace http = platform::http;

// --- ledger rounds ---------------------------------------------------------------
// Each write runs under its own 1 s deadline; false without a database.
platform::Result<bool> persistLedgerIntent(frame::App& app, const platform::Context& ctx,
                                           std::string_view intentID, std::string_view peerID,
                                           const Json& payload);
platform::Result<bool> persistLedgerRound(frame::App& app, const platform::Context& ctx,
                                          std::string_view roundID, std::string_view peerID,
                                          const Json& payload);
// Also false for a vote whose signature does not verify for the calling relay.
platform::Result<bool> persistLedgerVote(frame::App& app, const platform::Context& ctx,
                                         std::string_view roundID, std::string_view peerID,
                                         const Json& payload);

void handleRelayLedgerIntent(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                             const Json& payload, Instant start);
void handleRelayLedgerPropose(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                              const Json& payload, Instant start);
void handleRelayLedgerVote(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                           const Json& payload, Instant start);
void handleRelayLedgerCommit(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                             const Json& payload, Instant start);
void handleRelayLedgerCertificate(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                                  Instant start);
void handlePeerVerify(frame::App& app, http::ResponseWriter& w, const http::Request& req, const Json& payload,
                      Instant start);

// --- mempool and recovery -------------------------------------------------------
// The 20 checkpoints of highest height (rows with a null left out); empty when
// the table is missing or the read fails.
Json ledgerRecoveryCheckpoints(frame::App& app, const platform::Context& ctx);
// state key -> {"value", "updated_at"}; empty when the table is missing or the read fails.
Json ledgerRuntimeState(frame::App& app, const platform::Context& ctx);
void handleRelayLedgerMempool(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                              Instant start);
void handleRelayLedgerRecovery(frame::App& app, http::ResponseWriter& w, Instant start);

// --- shards, committees and budgets ---------------------------------------------
// Each true only when its rows were written; failures are not reported further.
bool persistShardMempool(frame::App& app, const platform::Context& ctx, std::string_view refID,
                         int64_t shardID, std::string_view walletID, const Json& payload);
bool persistLedgerBatch(frame::App& app, const platform::Context& ctx, std::string_view batchID,
                        std::string_view status, const Json& payload);
bool persistLedgerBatchVote(frame::App& app, const platform::Context& ctx, std::string_view batchID,
                            std::string_view peerID, const Json& payload);
// The 100 newest batches and the 100 certificates of highest height; empty
// without a database or table, or on a failed read.
Json relayLedgerBatchRows(frame::App& app, const platform::Context& ctx);
Json relayLedgerCertificateRows(frame::App& app, const platform::Context& ctx);

void handleRelayShardsStatus(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                             Instant start);
void handleRelayBudgetStatus(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                             Instant start);
void handleRelayLedgerBatches(frame::App& app, http::ResponseWriter& w, Instant start);
void handleRelayLedgerCertificates(frame::App& app, http::ResponseWriter& w, Instant start);
void handleRelayCommitteeIntent(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                                const Json& payload, Instant start);
// status: "proposed" or "committed_shadow".
void handleRelayCommitteeBatch(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                               const Json& payload, Instant start, std::string_view status);
void handleRelayCommitteeVote(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                              const Json& payload, Instant start);
// event: "lease_request", "lease_vote" or "lease_commit"; nothing is stored.
void handleRelayBudgetPeerEvent(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                                const Json& payload, Instant start, std::string_view event);

// --- data availability ----------------------------------------------------------
bool persistDataAvailabilityVote(frame::App& app, const platform::Context& ctx, std::string_view peerID,
                                 const Json& payload);
bool persistDataAvailabilityCertificate(frame::App& app, const platform::Context& ctx,
                                        std::string_view certificateID, const Json& payload);
// The 100 newest certificates, of one block when blockID is not empty.
Json dataAvailabilityRows(frame::App& app, const platform::Context& ctx, std::string_view blockID);
void handleRelayDataAvailabilityStatus(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                                       Instant start);
void handleRelayDataAvailabilityVote(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                                     const Json& payload, Instant start);
void handleRelayDataAvailabilityCertificate(frame::App& app, http::ResponseWriter& w,
                                            const http::Request& req, const Json& payload, Instant start);

// --- updates --------------------------------------------------------------------
// One row per call under a 1 s deadline; false without a database.
platform::Result<bool> persistRelayUpdateEvent(frame::App& app, const platform::Context& ctx,
                                               std::string_view eventType, std::string_view peerID,
                                               const Json& payload);
// eventType: "announce", "ack" or "result".
void handleRelayUpdateEvent(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                            const Json& payload, Instant start, std::string_view eventType);
void handleRelayUpdateStatus(frame::App& app, http::ResponseWriter& w, Instant start);

void registerHandlers(frame::HandlerTable& table);

}  // namespace meshd::rounds
