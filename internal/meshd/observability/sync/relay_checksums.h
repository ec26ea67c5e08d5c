// This node's stored checksum rows (its own and its peers'), the checksums
// document the views answer, the event-stream checksum and their routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "meshd/replication/replication.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::observability {

using Json = platform::json::Json;

// The ids of the current sync peers: each peer's trimmed id, or the stable id
// of its base URL when that is blank; blank ids left out.
std::set<std::string> relayActivePeerIDs(const std::vector<replication::relaySyncPeer>& peers);

// Computes and upserts this node's rows of the named domains (all when none is
// named) under peerID. Nothing without an id, a pool or the table; a failed
// statement is skipped.
void refreshRelaySyncSelfChecksumRows(frame::App& app, const platform::Context& ctx, std::string_view peerID,
                                      const std::vector<std::string>& domains);

// RELAY_SYNC_CHECKSUM_FORCE_MIN_INTERVAL: the least age of this node's rows
// before a forced recomputation; blank, unparsable or below 1 s gives 5 s.
std::chrono::nanoseconds relayChecksumForceMinInterval();

// Records when each domain on which the active peers' rows disagree first
// disagreed (a domain already recorded keeps its time) and forgets the
// domains that no longer disagree. Called after every write of checksum rows.
void relayNoteChecksumMismatches(frame::App& app, const platform::Context& ctx);

// Recomputes this node's rows of the named domains (all when none is named)
// for a caller that asks for fresh rows: concurrent callers share one
// computation, and rows younger than the force interval are kept as they
// are. Whether rows were recomputed.
bool refreshRelaySyncSelfChecksumRowsForced(frame::App& app, const platform::Context& ctx,
                                            std::string_view peerID, const std::vector<std::string>& domains);

// The domains, ascending, whose stored rows (of every peer id) hold more than
// one distinct (row count, hash); empty on any failure.
std::vector<std::string> relayChecksumMismatchedDomains(frame::App& app, const platform::Context& ctx);

// Of those domains, the ones a new computation of this node's own could
// settle: this node has no row, or a peer's row differs from it with at least
// as many rows. A peer that only holds fewer rows (one still catching up)
// must change, not this node, so it forces no recomputation here.
std::vector<std::string> relayChecksumDomainsToRecompute(frame::App& app, const platform::Context& ctx,
                                                         std::string_view selfID,
                                                         const std::vector<std::string>& mismatched);

// Whether a row a peer answered may be stored: only its own (or unnamed) rows.
bool relayShouldImportRemoteChecksumRow(std::string_view rowPeerID, std::string_view peerID);

// Stores the rows of a peer's checksums answer that the import rule allows,
// unnamed ones under peerID; the number stored.
int64_t importRelaySyncChecksumRows(frame::App& app, const platform::Context& ctx, const Json& answer,
                                    std::string_view peerID);

// A checksum row as the document shows it.
struct relayChecksumRow {
  std::string domain;
  std::string peerID;
  int64_t rowCount = 0;
  std::string dataHash;
  std::string maxUpdatedAt;  // as the database prints it; empty when null
  std::string calculatedAt;
};

// Domain -> when its mismatch began, as the database prints it; empty on any failure.
std::map<std::string, std::string> relayChecksumMismatchSince(frame::App& app, const platform::Context& ctx);

// Domain entries of the rows, and the missing list. A mismatching domain
// with a known start carries it as "mismatch_since".
std::pair<Json, Json> relayChecksumDomainSummary(
    const std::vector<relayChecksumRow>& rows, const std::map<std::string, std::string>& mismatchSince = {});

// The checksums document for a request dictionary; it never fails.
Json relaySyncChecksumsPayload(frame::App& app, const platform::Context& ctx, const Json& request);

// "limit", else "max_events": below 1 gives 10000, above 100000 gives 100000.
int64_t relaySyncChecksumLimit(const Json& request);

// The SHA-256 over event_id NUL payload_hash NUL of the sync event log in
// (occurred_at, event_id) order, up to the limit. Needs the hot pool.
platform::Result<Json> relaySyncChecksum(frame::App& app, const platform::Context& ctx, const Json& request);

// GET .../checksums, POST .../checksum-request, GET .../checksum and /sync/checksum.
void registerChecksumHandlers(frame::HandlerTable& table);

}  // namespace meshd::observability
