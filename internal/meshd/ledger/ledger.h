// What other areas may call of the wallet ledger (one library, meshd_ledger):
// the wallet-write readiness record, its status routes and the probe of a
// peer's wallet-write status with its peer cache; the wallet-ledger primary and
// the forward of a transfer to it; the transfer signature checks; the ledger
// store with its records and errors, the direct transfer, the shared ledger row
// operations and the certified wallet projection:
//
//   WalletBalance, SettlementResult, walletTransferRequest, ...   records.h
//   the seven ledger errors, writeWalletLedgerError,
//   deterministicLedgerID                                        ledger_errors.h
//   WalletLedgerRepository, SQLWalletLedgerRepository,
//   walletLedgerRepository(app), transferWalletLedger            wallet_ledger_repository.h
//   sqlTransferByIdempotency, sqlLockTransferWallets, ...         ledger_rows.h
//   certifiedWalletProjectionTx, ensureCertifiedWalletRowsTx, ... wallet_projection.h
//
// Balance holds and the certified apply engine:
//   BalanceHold, LockUnits/ReleaseHold/CaptureHoldToWallet, the in-transaction
//   hold operations (availability, capture, a peer's hold)      balance_holds.h
//   LedgerIntent/LedgerCertificate/LedgerVote recipes,
//   certifiedWalletValidatorsChecked, ensureLedgerCertificateImmutableTx certified_records.h
//   certificate, money and finishing rows (also as statements)  certified_rows.h
//   applyCertifiedWalletTransfer and its steps                   certified_apply.h
//   executeCertifiedWalletTransfer, the retry wrapper, the two
//   switches, the error answers                                  certified_entry.h
//   the transfer answer and the replay cache                     transfer_replay.h
//   walletTransferPrimaryState, walletTransferForwardCandidates   wallet_primary.h
//   forwardWalletTransfer, walletTransferAlreadyForwarded, ...    transfer_forward.h
//   publicWalletTransferMetadata, walletTransferMessageHash, ...  transfer_signature.h
//
// Certified batches:
//   prepared items, batch intent and certificate               certified_batch_records.h
//   the validation and balance plan                             certified_batch_plan.h
//   the money, finishing and projection rows                    certified_batch_rows.h
//   delegated spend limits across a batch                       certified_batch_dsr.h
//   applyCertifiedWalletTransferBatchTimed, the retry, entries  certified_batch_apply.h
//   POST /wallet/transfer/multiple                              batch_route.h
// Peers' money events and the certificate projection:
//   peerEventOrigin, verifyPeerSignedTransfers                  peer_event_origin.h
//   applyCertifiedWalletTransferBatchEvent                      peer_batch_apply.h
//   persistBalanceHoldEventAsync, applyBalanceHoldEvent          balance_hold_events.h
//   reconcileLedgerCertificateProjection and its task           certificate_reconciler.h
//   applyCertifiedWalletTransferEvent (a peer's certified transfer) certified_peer_apply.h
//   handleWalletTransfer, executePublicWalletTransfer             transfer_route.h
//   a settled spend item's transfer and its check on a peer        settlement_transfer.h
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "meshd/ledger/balance_holds.h"
#include "meshd/ledger/certified_applier.h"
#include "meshd/ledger/certified_apply.h"
#include "meshd/ledger/certified_entry.h"
#include "meshd/ledger/certified_peer_apply.h"
#include "meshd/ledger/certified_records.h"
#include "meshd/ledger/certified_rows.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/ledger/records.h"
#include "meshd/ledger/settlement_transfer.h"
#include "meshd/ledger/transfer_forward.h"
#include "meshd/ledger/transfer_replay.h"
#include "meshd/ledger/transfer_signature.h"
#include "meshd/ledger/wallet_ledger_repository.h"
#include "meshd/ledger/wallet_primary.h"
#include "meshd/ledger/wallet_projection.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::ledger {

struct State;

// The area's App state (readiness cache, wallet-write peer cache).
frame::AreaState<State> newState(frame::App& app);
// Binds the area's routes to their rows of the route table.
void registerHandlers(frame::HandlerTable& table);

// The readiness record's routes: 200 when ready, else 503 (the health and peer
// status routes); always 200 with "diagnostic" true (GET /wallet/transfer/status).
void handleWalletWriteStatus(frame::App& app, platform::http::ResponseWriter& w, frame::Instant start);
void handleWalletTransferStatus(frame::App& app, platform::http::ResponseWriter& w, frame::Instant start);
void registerWalletWriteStatusHandlers(frame::HandlerTable& table);

// RELAY_WALLET_WRITE_READY_CACHE_TTL as a positive duration text, else 1 s.
std::chrono::nanoseconds walletTransferReadinessCacheTTL();
// RELAY_WALLET_WRITE_PEER_CACHE_TTL as a positive duration text, else 5 s.
std::chrono::nanoseconds walletTransferPeerCacheTTL();

// The wallet-write readiness record, cached per process for
// RELAY_WALLET_WRITE_READY_CACHE_TTL (default 1 s), with "cache" {"status", "ttl_ms"}.
// Every problem is reported inside the record. Each caller gets its own copy.
platform::json::Json walletTransferReadinessSnapshot(frame::App& app, const platform::Context& ctx);
// The same record built afresh, without the cache and without "cache".
platform::json::Json buildWalletTransferReadinessSnapshot(frame::App& app, const platform::Context& ctx);

// The tables certified apply needs that do not exist, in their fixed order;
// empty when all exist.
std::vector<std::string> certifiedWalletMissingTables(frame::App& app, const platform::Context& ctx);
// The same with a failed lookup returned, for write paths: "the database did
// not answer" is no missing table there.
platform::Result<std::vector<std::string>> certifiedWalletMissingTablesChecked(frame::App& app,
                                                                                const platform::Context& ctx);

// GET <peer>/network/relay/wallet-write/status through the outbound scheduler
// (class "P3", group "peer", 64 KiB, 700 ms); stores the record in the
// wallet-write peer cache. Returns (ready, record). A blank URL gives
// (false, {"ok": false, "reason": "peer_url_missing"}) and stores nothing.
std::pair<bool, platform::json::Json> probeWalletTransferPeerFresh(frame::App& app,
                                                                   const platform::Context& ctx,
                                                                   std::string_view peerBaseURL);
// The cached probe record while it is fresh, else a fresh probe.
std::pair<bool, platform::json::Json> probeWalletTransferPeer(frame::App& app, const platform::Context& ctx,
                                                              std::string_view peerBaseURL);

// A copy of the fresh cache entry of a peer (its normal base URL) with "cache"
// {"status": "hit", "ttl_ms": milliseconds left}; nothing when absent or expired.
std::optional<platform::json::Json> cachedWalletTransferPeerProbe(const frame::App& app,
                                                                  std::string_view normalizedPeerURL);
// Stores a copy with "cache" {"status": "miss", "ttl_ms": the lifetime} for
// RELAY_WALLET_WRITE_PEER_CACHE_TTL.
void storeWalletTransferPeerProbe(frame::App& app, std::string_view normalizedPeerURL,
                                  const platform::json::Json& record);

// Why a peer's answer is not ready: its "reason"; else the "code" or "message"
// of an "error" dictionary (empty when both are blank); else the first entry of
// "reasons"; else "wallet_transfer_not_ready".
std::string walletTransferResponseReason(const platform::json::Json& answer);

}  // namespace meshd::ledger
