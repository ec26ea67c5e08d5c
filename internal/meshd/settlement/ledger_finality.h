// The ledger finality block of the node's ledger status: table counts,
// membership, the peers' ledger rows and the quorum they give, and whether
// production financial finality is in force.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/coercion.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::settlement {

using Json = platform::json::Json;

// The 19 tables the block counts, in the order it reports them.
std::span<const std::string_view> ledgerFinalityTables();

// Exact row count of one table of a fixed list, under a 0.7 s deadline. The name
// is put into the statement: callers pass only names of their own fixed list,
// after the table-exists check.
platform::Result<int64_t> countLedgerTable(frame::App& app, const platform::Context& ctx,
                                           std::string_view table);

// Writes "latest_certificate" into the status, or leaves it untouched. The
// status code that owns the snapshot supplies it.
using LatestCertificateWriter = std::function<void(frame::App&, const platform::Context&, Json&)>;

// How the ledger tables are read for the status: exact row counts (the
// status document's "counts" and "mempool_pending"), or, for the switches
// that read only the verdict, one probe of whether each table can be read and
// whether any certificate exists. A count costs a whole scan, which grows
// with the ledger; the verdict depends only on those two facts, so both ways
// give the same "status", "ledger_status", "financial_writes" and "reason".
// VerdictWithHead is the verdict plus "latest_certificate", for readers of
// this node's height and hash alone.
enum class LedgerTableReads { ExactCounts, VerdictOnly, VerdictWithHead };

// Fills the prepared ledger status dictionary in place (the node has a hot pool).
// VerdictOnly leaves out what the verdict does not read: "counts",
// "mempool_pending", "open_round", "rejected_intents_24h", "latest_certificate"
// and "last_certificate_age_sec"; VerdictWithHead leaves out the same but
// "latest_certificate".
void populateRelayLedgerFinality(frame::App& app, const platform::Context& ctx, Json& status,
                                 const LatestCertificateWriter& latestCertificate,
                                 LedgerTableReads reads = LedgerTableReads::ExactCounts);

// The probe of VerdictOnly over the given tables of the fixed list (all
// existing): one statement; per table 1 when it holds a row, else 0.
platform::Result<std::vector<int64_t>> probeLedgerTables(frame::App& app, const platform::Context& ctx,
                                                         const std::vector<std::string_view>& tables);

// Counts the rows available for quorum and annotates each row with
// "quorum_available", "quorum_availability_source" and, where it applies,
// "last_seen_age_sec".
int64_t ledgerQuorumAvailable(Json& peerRows);
int64_t ledgerQuorumAvailable(Json& peerRows, int64_t nowUnix, int64_t graceSeconds);
// (available, source) of one peer row.
std::pair<bool, std::string> ledgerPeerQuorumStatus(Json& row, int64_t nowUnix, int64_t graceSeconds);
// "<short>,<short>@<height>" for a height at which available members report
// different hashes; empty when they agree.
std::string ledgerPeerHashMismatch(const Json& peerRows);

// The newest ledger round still open, or null.
Json ledgerOpenRound(frame::App& app, const platform::Context& ctx);
// Rejected intents of the last 24 hours (0 when the table is missing or unreadable).
int64_t ledgerRejectedIntents24h(frame::App& app, const platform::Context& ctx);
// Whole seconds since the highest certificate was written, or nothing.
std::optional<int64_t> ledgerLastCertificateAgeSec(frame::App& app, const platform::Context& ctx);

// A list of texts: texts as they are, other elements by their non-blank text.
frame::TextList relayStringSlice(const Json& v);

}  // namespace meshd::settlement
