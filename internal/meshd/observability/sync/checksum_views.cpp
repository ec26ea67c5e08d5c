/*
 * Reports how far the relays' stored checksums agree, as JSON documents for the HTTP routes
 * registered at the end. Rows come from relay_sync_checksums, are narrowed to active peers, and
 * are compared domain by domain on row count and hash together; a domain held by fewer than two
 * relays is "unknown" rather than "match". A second kind of document hashes the relay_sync_events
 * log in a fixed order, so that two nodes with the same events get the same value. The checksums
 * document carries its failures in a "reason" field, while the event-stream route answers them
 * with HTTP errors. relaySyncChecksum uses the pool without testing it, so its callers test it
 * first.
 */
#include <chrono>
#include <map>

#include "meshd/frame/answers.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/observability/sync/relay_checksums.h"
#include "meshd/observability/sync/sync_matrix.h"
#include "meshd/replication/checksums.h"
#include "meshd/replication/sync_log.h"
#include "platform/crypto/sha256_stream.h"

namespace meshd::observability {

using frame::Instant;
using platform::http::Request;
using platform::http::ResponseWriter;
using namespace std::chrono_literals;

namespace {

// Sent to clients as "algorithm", so it has to change together with the hashing loop in
// relaySyncChecksum. The doubled backslash puts a visible \0 in the text, not a zero byte.
constexpr std::string_view kEventStreamAlgorithm =
    "sha256(event_id\\0payload_hash\\0 ordered by occurred_at,event_id)";

// Two rows agree only if both parts do: 12 rows with hash ab give "12:ab", which differs from
// "12:cd" and from "13:ab".
std::string fingerprint(const relayChecksumRow& r) {
  return std::to_string(r.rowCount) + ":" + r.dataHash;
}

// An absent value becomes JSON null, so the key stays in the row and readers find the same fields
// in each one.
Json nullableText(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json();
}

Json checksumRowJSON(const relayChecksumRow& r) {
  return Json::obj({{"domain", r.domain},
                    {"peer_id", r.peerID},
                    {"row_count", r.rowCount},
                    {"data_hash", r.dataHash},
                    {"hash_short", nullableText(frame::relayShortHash(r.dataHash))},
                    {"max_updated_at", nullableText(frame::explorerFormatDBTimestamp(r.maxUpdatedAt))},
                    {"calculated_at", nullableText(frame::explorerFormatDBTimestamp(r.calculatedAt))}});
}

// "force" is read only when "fresh" is absent: {"fresh": false, "force": true} means no refresh.
bool refreshFlag(const Json& request) {
  const Json* v = request.find("fresh");
  if (!v) v = request.find("force");
  return v && frame::relayBoolFromAny(*v);
}

}  // namespace

// Builds the per-domain verdicts and the list of what is lacking for a verdict. The caller passes
// rows already filtered to active peers, because each row in a group counts as a relay here. The
// mismatch start times come in by domain name and are used only for domains found to differ.
std::pair<Json, Json> relayChecksumDomainSummary(const std::vector<relayChecksumRow>& rows,
                                                 const std::map<std::string, std::string>& mismatchSince) {
  // Holds pointers into rows, which must stay unchanged while the groups are in use. The map also
  // puts the domains in name order.
  std::map<std::string, std::vector<const relayChecksumRow*>> groups;
  for (const auto& r : rows)
    if (!frame::trimSpace(r.domain).empty()) groups[r.domain].push_back(&r);
  Json domains = Json::array();
  Json missing = Json::array();
  for (const auto& [name, group] : groups) {
    std::string status = "match";
    // One row has nothing to be compared with. A single row for zk_blocks gives status "unknown"
    // and the entry "zk_blocks_peer_checksum" in missing.
    if (group.size() < 2) {
      status = "unknown";
      missing.push_back(name + "_peer_checksum");
    }
    // Comparing neighbours is enough: if no neighbouring pair differs, the whole group is equal.
    // With one row the loop does not run and "unknown" stands.
    for (size_t i = 1; i < group.size(); ++i)
      if (fingerprint(*group[i]) != fingerprint(*group[i - 1])) status = "mismatch";
    Json peers = Json::array();
    for (const auto* r : group) peers.push_back(checksumRowJSON(*r));
    Json entry =
        Json::obj({{"domain", name}, {"name", name}, {"status", status}, {"peers", std::move(peers)}});
    // A start time that is not on record, or that cannot be formatted, leaves the key out instead
    // of sending an empty value.
    if (status == "mismatch") {
      auto since = mismatchSince.find(name);
      if (since != mismatchSince.end())
        if (auto at = frame::explorerFormatDBTimestamp(since->second)) entry.set("mismatch_since", *at);
    }
    domains.push_back(std::move(entry));
  }
  // With no rows there are no groups either, so this entry is what tells an empty table from one
  // where the relays agree.
  if (rows.empty()) missing.push_back("checksum_rows");
  return {std::move(domains), std::move(missing)};
}

// Gathers the whole checksums document and does not fail: each early return hands back what is
// known so far with a "reason". It reads stored rows and computes none, so a caller that wants new
// ones refreshes first, as handleRelaySyncChecksums does.
Json relaySyncChecksumsPayload(frame::App& app, const platform::Context& ctx, const Json& request) {
  // These defaults are what a caller sees after an early return: the verdict stays "unknown" and
  // the lists are present but empty.
  Json doc = Json::obj({{"overall_status", "unknown"},
                        {"rows", Json::array()},
                        {"domains", Json::array()},
                        {"missing", Json::array()}});
  if (!app.hotPool()) {
    doc.set("reason", "database_not_configured");
    return doc;
  }
  // Done before the table check because the event stream comes from another table and can be given
  // even when the checksum table is absent. If the hash fails, the key is left out and the rest of
  // the document goes on.
  if (const Json* want = request.find("include_event_stream"); want && frame::relayBoolFromAny(*want)) {
    if (auto stream = relaySyncChecksum(app, ctx, request)) doc.set("event_stream", std::move(*stream));
  }
  if (!frame::explorerTableExists(app, ctx, "relay_sync_checksums")) {
    doc.set("reason", "relay_sync_checksums_missing");
    Json missing = Json::array();
    missing.push_back("relay_sync_checksums");
    doc.set("missing", std::move(missing));
    return doc;
  }
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) {
    doc.set("reason", conn.error().message());
    return doc;
  }
  // The "C" collation sorts by bytes, so the order does not depend on the database's locale. A
  // null max_updated_at is read as empty text, which checksumRowJSON turns into null.
  auto result =
      conn->query(ctx,
                  "SELECT domain, peer_id, row_count, data_hash, COALESCE(max_updated_at::text, ''),"
                  " calculated_at::text FROM relay_sync_checksums"
                  " ORDER BY domain COLLATE \"C\", peer_id COLLATE \"C\" LIMIT 500");
  if (!result) {
    doc.set("reason", result.error().message());
    return doc;
  }
  const std::set<std::string> active = relayActivePeerIDs(replication::relaySyncPeersOf(app, ctx, nullptr));
  std::vector<relayChecksumRow> rows;
  for (auto row : *result) {
    // Skips a row whose count cannot be read. A count of zero is a real value and is kept.
    auto count = row.get<int64_t>(2);
    if (!count) continue;
    relayChecksumRow r{std::string(row.text(0)), std::string(row.text(1)), *count,
                       std::string(row.text(3)), std::string(row.text(4)), std::string(row.text(5))};
    // Rows left behind by a relay that is no longer an active peer must not cause a mismatch or
    // make up the second relay of a domain.
    if (!active.contains(r.peerID)) continue;
    rows.push_back(std::move(r));
  }
  std::map<std::string, std::map<std::string, std::string>> byDomain;
  for (const auto& r : rows) byDomain[r.domain][r.peerID] = fingerprint(r);
  // Starts at the best verdict and can only get worse as the domains are gone through, so one
  // differing domain decides the result whatever its position.
  std::string overall = "match";
  if (rows.empty()) {
    doc.set("reason", "no_checksum_rows");
    overall = "unknown";
  }
  for (const auto& [domain, peers] : byDomain) {
    if (peers.size() < 2) {
      overall = relayWorstTextStatus(overall, "unknown");
      continue;
    }
    // Measures each relay against the first one in the map; if all equal the first, they equal
    // each other.
    for (const auto& [peer, print] : peers)
      if (print != peers.begin()->second) overall = relayWorstTextStatus(overall, "mismatch");
  }
  Json rowList = Json::array();
  for (const auto& r : rows) rowList.push_back(checksumRowJSON(r));
  doc.set("overall_status", overall);
  doc.set("rows", std::move(rowList));
  auto [domains, missing] = relayChecksumDomainSummary(rows, relayChecksumMismatchSince(app, ctx));
  // Picked out of domains before that list is moved into the document below; after the move there
  // would be nothing to read.
  Json mismatched = Json::array();
  for (const Json& d : domains.as_array())
    if (frame::relayString(frame::member(d, "status")) == "mismatch") {
      Json entry = Json::obj({{"domain", frame::member(d, "domain")}});
      if (const Json* since = d.find("mismatch_since")) entry.set("mismatch_since", *since);
      mismatched.push_back(std::move(entry));
    }
  doc.set("domains", std::move(domains));
  doc.set("missing", std::move(missing));
  // What an operator reads first: the domains that disagree and since when.
  doc.set("mismatched_domains", std::move(mismatched));
  return doc;
}

// "limit" hides "max_events" even when it is unreadable: {"limit": "x", "max_events": 50} gives
// 10000, not 50. Anything below 1 also gives 10000, and 250000 is cut to 100000.
int64_t relaySyncChecksumLimit(const Json& request) {
  const Json* v = request.find("limit");
  if (!v) v = request.find("max_events");
  const int64_t n = v ? replication::relaySyncNumericLimit(*v) : 0;
  if (n < 1) return 10000;
  return std::min<int64_t>(n, 100000);
}

// Hashes the oldest events up to the limit. Two nodes' values can be compared only if both used
// the same limit or both were complete, which is why these facts are returned beside the value.
platform::Result<Json> relaySyncChecksum(frame::App& app, const platform::Context& ctx, const Json& request) {
  const int64_t limit = relaySyncChecksumLimit(request);
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(conn.error().wrap("event-stream checksum"));
  // The table name before occurred_at matters: the bare name would mean the text column of the
  // same name in the select list, and the sort would be by text instead of time. One row more than
  // the limit is asked for, to learn whether the log goes on.
  auto rows = conn->query(ctx,
                          "SELECT event_id, payload_hash, occurred_at::text FROM relay_sync_events"
                          " ORDER BY relay_sync_events.occurred_at, event_id COLLATE \"C\" LIMIT $1",
                          {limit + 1});
  if (!rows) return std::unexpected(rows.error().wrap("event-stream checksum"));
  platform::crypto::Sha256Stream hash;
  int64_t count = 0;
  bool truncated = false;
  std::string lastID, lastAt;
  static constexpr char kZero[1] = {'\0'};
  for (auto row : *rows) {
    // The extra row is noticed but not hashed. With limit 2 and three events, the third sets
    // truncated and count stays 2.
    if (count >= limit) {
      truncated = true;
      break;
    }
    // The zero byte after each part keeps the borders in the hash: without it, "ab" then "c" would
    // hash like "a" then "bc". Its length is given explicitly because a plain C string would end
    // at the zero and add nothing.
    hash.update(row.text(0));
    hash.update({kZero, 1});
    hash.update(row.text(1));
    hash.update({kZero, 1});
    lastID = row.text(0);
    lastAt = row.text(2);
    ++count;
  }
  return Json::obj({{"algorithm", std::string(kEventStreamAlgorithm)},
                    {"value", hash.finalHex()},
                    {"events_count", count},
                    {"limit", limit},
                    {"complete", !truncated},
                    {"truncated", truncated},
                    {"last_event_id", lastID},
                    {"last_occurred_at", lastAt},
                    {"source", "relay_sync_events"}});
}

namespace {

// One deadline covers both the refresh and the reading that follows, hence the longer one when
// rows must be computed. The refresh result is dropped because the document is built from the
// stored rows either way.
void handleRelaySyncChecksums(frame::App& app, ResponseWriter& w, const Json& request, Instant start) {
  const bool refresh = refreshFlag(request);
  const platform::Context ctx = platform::Context().with_timeout(refresh ? 8s : 1500ms);
  if (refresh) {
    // Only under this node's configured address: an id taken from the request
    // (a forwarding header above all) could file these rows as another relay's.
    if (std::string base = frame::configuredRelayBaseURL(); !base.empty())
      (void)refreshRelaySyncSelfChecksumRowsForced(app, ctx, frame::stableRelayPeerID(base),
                                                   replication::relayChecksumDomainsFromPayload(request));
  }
  Json doc = relaySyncChecksumsPayload(app, ctx, request);
  doc.set("ok", true);
  doc.set("schema", "orvek.relay.sync.checksums.v1");
  frame::writeJSON(w, 200, doc, start);
}

// Answers another relay with the stored checksums at once, and 202 does not mean that a
// computation was started. The peer's identity is settled before any checksum is read.
void handleRelaySyncChecksumRequest(frame::App& app, ResponseWriter& w, const Request& req,
                                    const Json& request, Instant start) {
  const platform::Context ctx = platform::Context().with_timeout(1500ms);
  // A named peer counts only with its proof; with proofs switched off the
  // claimed (or "unsigned-peer") id is taken as sent.
  std::optional<std::string> peer;
  if (frame::relayPeerSignaturesEnforced()) {
    peer = replication::provenRelaySyncPeer(app, ctx, req);
  } else if (frame::RelayPeer named = frame::relayPeerID(req); named.found) {
    peer = named.id;
  }
  if (!peer || peer->empty())
    return replication::writeRelaySyncError(w, 401, "RELAY_SYNC_PEER_REQUIRED",
                                            "Peer identity header is required.", start);
  Json out =
      Json::obj({{"ok", true},
                 {"peer_id", *peer},
                 {"accepted", true},
                 {"checksums", relaySyncChecksumsPayload(app, ctx, request)},
                 {"requested_at", frame::unixRFC3339(std::chrono::duration_cast<std::chrono::seconds>(
                                                         std::chrono::system_clock::now().time_since_epoch())
                                                         .count())}});
  frame::writeJSON(w, 202, out, start);
}

// The pool is tested here because relaySyncChecksum dereferences it. Unlike the checksums
// document, a failed query becomes an error reply.
void handleRelaySyncChecksum(frame::App& app, ResponseWriter& w, const Json& request, Instant start) {
  const platform::Context ctx = platform::Context().with_timeout(3s);
  if (!app.hotPool())
    return replication::writeRelaySyncError(w, 503, "RELAY_SYNC_DB_NOT_CONFIGURED",
                                            "Database is not configured.", start);
  auto sum = relaySyncChecksum(app, ctx, request);
  if (!sum) return replication::writeRelaySyncDBError(w, sum.error(), start);
  Json out = replication::relaySyncReply("orvek.relay.sync.checksum.v1");
  out.set("checksum", std::move(*sum));
  frame::writeJSON(w, 200, out, start);
}

}  // namespace

// The lambdas fit each handler to the table's common signature; the request itself is passed on
// only where the peer's identity is read from it. The last two paths share one handler and give
// the same answer.
void registerChecksumHandlers(frame::HandlerTable& table) {
  table.set("/network/relay/sync/checksums",
            [](frame::App& app, ResponseWriter& w, Request&, const Json& payload, Instant start,
               const frame::RouteSpec&) { handleRelaySyncChecksums(app, w, payload, start); });
  table.set("/network/relay/sync/checksum-request",
            [](frame::App& app, ResponseWriter& w, Request& req, const Json& payload, Instant start,
               const frame::RouteSpec&) { handleRelaySyncChecksumRequest(app, w, req, payload, start); });
  for (const char* path : {"/network/relay/sync/checksum", "/sync/checksum"}) {
    table.set(path, [](frame::App& app, ResponseWriter& w, Request&, const Json& payload, Instant start,
                       const frame::RouteSpec&) { handleRelaySyncChecksum(app, w, payload, start); });
  }
}

}  // namespace meshd::observability
