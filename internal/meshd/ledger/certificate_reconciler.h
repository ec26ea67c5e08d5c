// Keeps the certificate projection (ledger_certificates, one row per height)
// in line with its evidence (the certificate stored with every applied
// transaction): it walks the one canonical chain down from the highest applied
// height along "prev_ledger_hash" and rewrites the projection rows that
// differ, logging each rewrite. It changes nothing unless the evidence
// describes exactly one complete chain.
//
// The walk first runs in a plain snapshot, which blocks no writer; only when
// that finds rows to repair does it run again under the table locks that keep
// the evidence still until the rewrite commits. The periodic entry runs at
// most once per RELAY_LEDGER_CERTIFICATE_RECONCILE_MIN_GAP (300 s).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::ledger {

inline constexpr std::string_view kLedgerCertificateRepairReason =
    "automatic_canonical_applied_ledger_lineage_v1";

struct ledgerCertificateProjectionEvidence {
  int64_t TipHeight = 0;
  int64_t ChainRows = 0;
  int64_t ChainHeights = 0;
  int64_t FirstHeight = 0;
  int64_t InvalidPayloadRows = 0;
  int64_t MismatchRows = 0;
  int64_t MissingRows = 0;
  int64_t ValidGenesisLinks = 0;
};

// The number of projection rows repaired; 0 without a pool or the tables.
platform::Result<int64_t> reconcileLedgerCertificateProjection(frame::App& app, const platform::Context& ctx);

// The walk of the periodic run: the whole chain the first time in a process,
// then only what changed since the last walk that found the chain whole and
// the projection equal to it: a window around each run of heights whose
// evidence was written since, anchored on the unchanged rows next to it. A
// removal of evidence, a projection row changed by anyone else, or a window
// that proves nothing has the whole chain walked, with its refusals.
platform::Result<int64_t> reconcileLedgerCertificateProjectionSinceLastWalk(frame::App& app,
                                                                            const platform::Context& ctx);

// The same after new evidence arrived from `fromHeight` on: only the chain
// from the tip down to the height below it is walked and repaired, when that
// segment is one sound chain ending on a projection row equal to its own;
// otherwise the whole chain is, as above. Repairs below the segment are the
// periodic run's.
platform::Result<int64_t> reconcileLedgerCertificateProjectionFrom(frame::App& app,
                                                                   const platform::Context& ctx,
                                                                   int64_t fromHeight);

// After a sync apply wrote evidence from `fromHeight` on: while the
// reconciler's worker runs, the walk is its (the heights of every such call
// since its last walk are walked at once, from the lowest) and 0 is returned
// at once; otherwise the walk runs here, as above.
platform::Result<int64_t> reconcileLedgerCertificateProjectionAfterApply(frame::App& app,
                                                                         const platform::Context& ctx,
                                                                         int64_t fromHeight);

// The rate-limited whole walk of the sync repair pass: while the worker runs
// it is the worker's, which runs it on its own interval, off the pull's way.
void runLedgerCertificateProjectionReconciliationUnlessOwned(frame::App& app, const platform::Context& ctx);

// The highest height of the evidence (ledger_applied_txs), 0 when none or
// without the table: one probe of the height index.
platform::Result<int64_t> ledgerEvidenceTipHeight(frame::App& app, const platform::Context& ctx);

// The rate-limited run with its log lines; a run counts from its start, so a
// failed one waits the full gap too.
void runLedgerCertificateProjectionReconciliation(frame::App& app, const platform::Context& ctx);

// The same with the time given; true when the run went ahead.
bool runLedgerCertificateProjectionReconciliationAt(frame::App& app, const platform::Context& ctx,
                                                    std::chrono::steady_clock::time_point now);

// RELAY_LEDGER_CERTIFICATE_RECONCILE_ENABLED (default on),
// _INTERVAL (default 60 s, at least 1 s) and _MIN_GAP (default 300 s).
bool ledgerCertificateReconcileEnabled();
std::chrono::nanoseconds ledgerCertificateReconcileInterval();
std::chrono::nanoseconds ledgerCertificateReconcileMinGap();

// The background task: a rate-limited run every interval, and the walks
// the sync apply leaves to it as soon as they are asked for. Close stops it.
void startLedgerCertificateReconciler(frame::App& app);

}  // namespace meshd::ledger
