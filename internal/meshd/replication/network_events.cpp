// The network event log's reads, identity rules and the pulled peer's head.
#include "meshd/replication/network_events.h"

#include <algorithm>

#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/json_text.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/replication/log_horizon.h"
#include "platform/db/cached_pipeline.h"

namespace meshd::replication {

using platform::json::Json;
namespace db = platform::db;

namespace {

// The queries turn NULL into '' with COALESCE, so a missing value, an empty one and one of blanks
// alone all come out as JSON null; other text is trimmed.
Json textOrNull(std::string_view s) {
  std::string_view t = frame::trimSpace(s);
  return t.empty() ? Json() : Json(std::string(t));
}

// A text that cannot be formatted as a timestamp becomes null, and the rest of its row is still
// served.
Json timestampOrNull(std::string_view dbText) {
  auto t = frame::explorerFormatDBTimestamp(dbText);
  return t ? Json(*t) : Json();
}

// The running size covers the rows before each one; the first row of the page
// is kept even when it alone is over the budget. A row is settled when its id
// is at most the highest id drawn before the horizon: every transaction that
// could still commit a lower id started after that (ids are drawn in time
// order, and logged_at is taken after the id). The budget is reckoned from the
// stored sizes alone, so only the rows it keeps have their payloads read out:
// a page of a few large events out of the limit's rows costs those few.
constexpr std::string_view kPageSQL =
    "WITH h AS MATERIALIZED (SELECT COALESCE(max(event_id), 0) AS upto FROM relay_event_log"
    " WHERE logged_at < $5::timestamptz),"
    " page AS MATERIALIZED ("
    " SELECT event_id, sum(GREATEST(pg_column_size(payload), 2) + 256) OVER (ORDER BY event_id) AS running,"
    " row_number() OVER (ORDER BY event_id) AS n"
    " FROM (SELECT event_id, payload FROM relay_event_log WHERE event_domain = $1 AND event_id > $2"
    " ORDER BY event_id LIMIT $3) t)"
    " SELECT l.event_id, l.event_hash, l.event_domain, COALESCE(l.source_peer_id, ''),"
    " COALESCE(l.source_relay_url, ''), COALESCE(l.operation_id, ''), COALESCE(l.lifecycle_state, ''),"
    " COALESCE(l.config_epoch, 0), l.payload_hash, l.payload::text, l.received_at::text, l.event_id <= h.upto"
    " FROM relay_event_log l, h WHERE l.event_id = ANY (ARRAY(SELECT event_id FROM page"
    " WHERE $4::bigint <= 0 OR running <= $4::bigint OR n = 1)) ORDER BY l.event_id";

constexpr unsigned kPageReplanAfter = 256;

// The reads run on the main pool, as the routes that serve them do.
db::Pool* readPool(frame::App& app) {
  // May be null, so each reader tests the pool before it acquires a connection.
  return app.hotPool();
}

}  // namespace

// Reads the page again from the same cursor until the rows seen by the first pass have settled or
// the settle wait is over. Each pass takes a new horizon and then the page, whose last column
// tells for each row whether it is settled. Rows still held back at the end are left out; a later
// call from the last id served finds them.
std::vector<Json> relayEventRows(frame::App& app, const platform::Context& ctx, std::string_view domain,
                                 int64_t after, int64_t limit, int64_t maxBytes) {
  std::vector<Json> out;
  auto* pool = readPool(app);
  // A negative LIMIT is an error in PostgreSQL and a limit of 0 can give no row, so both end here
  // before a connection is taken.
  if (!pool || limit <= 0 || !frame::explorerTableExists(app, ctx, "relay_event_log")) return out;
  auto conn = pool->acquire(ctx);
  if (!conn) return out;
  // Rows seen at the first read but held back are waited for a moment, as
  // their writers are about to commit; rows that come later are not.
  logSettleWait settle;
  // The highest id in the page of the first pass. Later passes do not raise it, so a log that
  // keeps growing cannot stretch the wait.
  int64_t waitFor = 0;
  for (bool first = true;; first = false) {
    // A pass starts over at the cursor, so rows kept from the pass before would be served twice.
    out.clear();
    // Must stay before the page read: a writer that commits between the two still counts as open,
    // so the rows after its own stay held back. In the other order the page could lack its row
    // while the horizon has already passed it. The margin is 0 because this log is ordered by
    // drawn ids, not by transaction start.
    auto horizon = replicatedLogHorizon(ctx, *conn, std::chrono::milliseconds(0));
    if (!horizon) return out;
    // Planned again now and then: a plan cached while the log was nearly empty
    // reads it whole, and a catching-up replica grows it fast.
    auto rows = db::query_cached(ctx, *conn, kPageSQL, {std::string(domain), after, limit, maxBytes, *horizon},
                                 kPageReplanAfter);
    // A later pass that fails gives an empty page as well, since the rows of the pass before are
    // already cleared.
    if (!rows) return out;
    bool heldBack = false;
    int64_t lastTaken = 0;
    for (auto row : *rows) {
      auto id = row.get<int64_t>(0);
      auto epoch = row.get<int64_t>(7);
      if (!id || !epoch) continue;
      if (first) waitFor = std::max(waitFor, *id);
      // The first unsettled row closes the page: with ids 7, 8 and 9 of which only 7 is settled, 7
      // alone is served. Serving a row behind a held one would let the cursor move past the held
      // one. Column 11 is a boolean in PostgreSQL's text form, hence "t".
      if (heldBack || row.text(11) != "t") {
        heldBack = true;
        continue;
      }
      lastTaken = *id;
      out.push_back(Json::obj({{"event_id", *id},
                               {"event_hash", std::string(row.text(1))},
                               {"event_domain", std::string(row.text(2))},
                               {"source_peer_id", textOrNull(row.text(3))},
                               {"source_relay_url", textOrNull(row.text(4))},
                               {"operation_id", textOrNull(row.text(5))},
                               {"lifecycle_state", textOrNull(row.text(6))},
                               {"config_epoch", *epoch},
                               {"payload_hash", std::string(row.text(8))},
                               {"payload", frame::decodeStringMap(row.text(9))},
                               {"received_at", timestampOrNull(row.text(10))}}));
    }
    // The test of waitFor ends the wait once the rows of the first pass are served: if that pass
    // saw 5 and 6, a page of 5 and 6 returns although a newer 7 is held back. again() comes last
    // because it sleeps, in steps of 2, 4, 8, 16 and then 32 ms, within kLogSettleWait.
    if (!heldBack || lastTaken >= waitFor || !settle.again(ctx)) break;
  }
  return out;
}

// A missing pool or table and a failed query give the same empty list as a table without rows. The
// order by domain and then peer matters beyond display, since relayEventHeadHashFromRows hashes
// the heads in the order it gets them.
std::vector<Json> relayEventHeads(frame::App& app, const platform::Context& ctx) {
  std::vector<Json> out;
  auto* pool = readPool(app);
  if (!pool || !frame::explorerTableExists(app, ctx, "relay_event_heads")) return out;
  auto conn = pool->acquire(ctx);
  if (!conn) return out;
  auto rows = conn->query(ctx,
                          "SELECT peer_id, event_domain, last_event_id, COALESCE(last_event_hash, ''),"
                          " updated_at::text FROM relay_event_heads ORDER BY event_domain, peer_id");
  if (!rows) return out;
  for (auto row : *rows) {
    auto id = row.get<int64_t>(2);
    if (!id) continue;
    out.push_back(Json::obj({{"peer_id", std::string(row.text(0))},
                             {"event_domain", std::string(row.text(1))},
                             {"last_event_id", *id},
                             {"last_event_hash", textOrNull(row.text(3))},
                             {"updated_at", timestampOrNull(row.text(4))}}));
  }
  return out;
}

// Starts from an array, so that without heads the result is an empty array and not null.
Json relayEventHeadsJSON(frame::App& app, const platform::Context& ctx) {
  Json out = Json::array();
  for (auto& h : relayEventHeads(app, ctx)) out.push_back(std::move(h));
  return out;
}

int64_t relayPeerEventHead(frame::App& app, const platform::Context& ctx, std::string_view peerID,
                           std::string_view domain) {
  return relayPeerEventHeadAny(app, ctx, domain, {std::string(peerID)});
}

// The ids are trimmed and blank ones dropped, but the domain is compared as given. It has to be in
// the stored form, which advanceRelayPeerEventHead writes trimmed and in lower case.
int64_t relayPeerEventHeadAny(frame::App& app, const platform::Context& ctx, std::string_view domain,
                              const std::vector<std::string>& peerIDs) {
  std::vector<std::string> ids;
  for (const auto& id : peerIDs)
    if (!frame::trimSpace(id).empty()) ids.emplace_back(frame::trimSpace(id));
  auto* pool = readPool(app);
  if (ids.empty() || !pool || !frame::explorerTableExists(app, ctx, "relay_event_heads")) return 0;
  auto conn = pool->acquire(ctx);
  if (!conn) return 0;
  int64_t best = 0;
  // One query for each id on the same connection. An id without a row, or whose query fails, is
  // passed over and the others still count; 0 remains when none gives a head.
  for (const auto& id : ids) {
    auto rows = conn->query(
        ctx, "SELECT last_event_id FROM relay_event_heads WHERE peer_id = $1 AND event_domain = $2",
        {id, std::string(domain)});
    if (!rows || rows->empty()) continue;
    best = std::max(best, (*rows)[0].get<int64_t>(0).value_or(0));
  }
  return best;
}

std::map<std::string, int64_t> relayEventHeadsByDomain(frame::App& app, const platform::Context& ctx,
                                                       const std::vector<std::string>& peerIDs) {
  std::vector<std::string> ids;
  for (const auto& id : peerIDs)
    if (!frame::trimSpace(id).empty()) ids.emplace_back(frame::trimSpace(id));
  std::map<std::string, int64_t> out;
  for (const Json& h : relayEventHeads(app, ctx)) {
    const std::string peer = frame::relayString(frame::member(h, "peer_id"));
    const std::string domain = frame::relayString(frame::member(h, "event_domain"));
    if (domain.empty()) continue;
    // The match is exact on the trimmed ids. An empty list switches the filter off instead of
    // matching nothing.
    if (!ids.empty() && std::find(ids.begin(), ids.end(), peer) == ids.end()) continue;
    const int64_t id = frame::relayInt(frame::member(h, "last_event_id"));
    // Must come before the map is touched: out[domain] creates an entry of 0, so a domain whose
    // heads are all 0 would otherwise appear in the result.
    if (id <= 0) continue;
    out[domain] = std::max(out[domain], id);
  }
  return out;
}

// Only the wanted domain is normalised, so the heads must carry theirs in lower case already. The
// maximum runs over all peers in the list; a caller that wants one peer has to filter first.
int64_t relayDomainEventHead(const std::vector<Json>& heads, std::string_view domain) {
  const std::string want = frame::asciiLower(frame::trimSpace(domain));
  int64_t best = 0;
  for (const Json& h : heads) {
    if (frame::relayString(frame::member(h, "event_domain")) != want) continue;
    best = std::max(best, frame::relayInt(frame::member(h, "last_event_id")));
  }
  return best;
}

// The result depends on the order of both lists: the heads stay in their given order and the
// domains in the requested one. Heads go in whole, so updated_at is part of the hashed value too,
// not only the id and hash.
std::string relayEventHeadHashFromRows(const std::vector<Json>& heads,
                                       const std::vector<std::string>& domains) {
  Json kept = Json::array();
  for (const Json& h : heads) {
    const Json& d = frame::member(h, "event_domain");
    if (!d.is_string()) continue;
    if (std::find(domains.begin(), domains.end(), d.as_string()) != domains.end()) kept.push_back(h);
  }
  Json list = Json::array();
  for (const auto& d : domains) list.push_back(d);
  // Heads hold only texts and integers, so the id always exists.
  return frame::stablePayloadID("relay_events_head",
                                Json::obj({{"domains", std::move(list)}, {"heads", kept}}))
      .value_or("relay_events_head_");
}

std::string relayEventHeadHash(frame::App& app, const platform::Context& ctx,
                               const std::vector<std::string>& domains) {
  return relayEventHeadHashFromRows(relayEventHeads(app, ctx), domains);
}

// The event type selects the payload field: a type "wallet_balance_hold_locked" reads "hold_id",
// while "settlement_batch_applied" matches no case and reads "batch_id". Two of the cases go by
// prefix and so cover a family of types; the nonce case needs the exact type.
std::string relaySettlementEventBatchID(const Json& payload) {
  const std::string type = frame::relayString(frame::member(payload, "event_type"));
  std::string_view key = "batch_id";
  if (type.starts_with("certified_wallet_transfer_"))
    key = "round_id";
  else if (type.starts_with("wallet_balance_hold_"))
    key = "hold_id";
  else if (type == "read_nonce_fast_settlement_materialized")
    key = "nonce_id";
  return std::string(frame::trimSpace(frame::relayString(frame::member(payload, key))));
}

// The payload hash is computed first because the event hash of the named domains includes it.
// Domains are compared exactly, without trimming or lower-casing, so "Operation" falls under the
// rule for other domains.
platform::Result<relayNetworkEventIdentity> relayNetworkEventIdentityOf(std::string_view domain,
                                                                        std::string_view operationID,
                                                                        std::string_view sourcePeerID,
                                                                        const Json& payload) {
  const std::string op(frame::trimSpace(operationID));
  const bool governance = domain == "governance" || domain == "config";
  // The prefixes here and the field names below are input to the hashes. Changing one gives the
  // same event a different identity from the one its log row already carries.
  platform::Result<std::string> ph = [&] {
    if (domain == kRelayEventDomainSettlement) return frame::stablePayloadID("settlement_payload", payload);
    if (governance) return frame::canonicalHash(payload);
    return frame::stablePayloadID("payload", payload);
  }();
  if (!ph) return platform::fail(std::move(ph.error()).wrap("network event payload hash"));
  platform::Result<std::string> eh = [&] {
    // The source peer is part of the identity here, so the same operation and payload from two
    // sources give two event hashes.
    if (domain == kRelayEventDomainOperation)
      return frame::stablePayloadID("event",
                                    Json::obj({{"operation_id", op},
                                               {"payload_hash", *ph},
                                               {"peer_id", std::string(frame::trimSpace(sourcePeerID))}}));
    if (domain == kRelayEventDomainSettlement)
      return frame::stablePayloadID(
          "settlement_event", Json::obj({{"type", frame::relayString(frame::member(payload, "event_type"))},
                                         {"batch_id", relaySettlementEventBatchID(payload)},
                                         {"payload_hash", *ph}}));
    // Both domains share this rule and differ in the field of the logical hash. The domain itself
    // is hashed too, which keeps a governance event apart from a config event with equal values.
    if (governance) {
      const std::string logical = frame::relayString(
          frame::member(payload, domain == "governance" ? "result_hash" : "certificate_id"));
      return frame::canonicalHash(Json::obj({{"domain", std::string(domain)},
                                             {"logical_hash", logical},
                                             {"operation_id", op},
                                             {"payload_hash", *ph}}));
    }
    // Hashes the payload itself under another prefix and not the payload hash; operation id and
    // source play no part.
    return frame::stablePayloadID("event", payload);
  }();
  if (!eh) return platform::fail(std::move(eh.error()).wrap("network event hash"));
  return relayNetworkEventIdentity{std::move(*eh), std::move(*ph)};
}

std::string localRelayEventSourceID() {
  const std::string base = frame::configuredRelayBaseURL();
  return base.empty() ? std::string("local") : frame::stableRelayPeerID(base);
}

void advanceRelayPeerEventHead(frame::App& app, const platform::Context& ctx, std::string_view peerID,
                               std::string_view domain, int64_t lastEventID, std::string_view lastEventHash) {
  const std::string peer(frame::trimSpace(peerID));
  // Lower case makes "Settlement" and "settlement" move the same row. The peer id is only trimmed
  // and keeps its case.
  const std::string d = frame::asciiLower(frame::trimSpace(domain));
  auto* pool = app.syncPoolOrHot();
  if (peer.empty() || d.empty() || lastEventID <= 0 || !pool ||
      !frame::explorerTableExists(app, ctx, "relay_event_heads"))
    return;
  auto conn = pool->acquire(ctx);
  if (!conn) return;
  // A blank hash becomes NULL in the statement, and COALESCE then keeps the stored one. With 12
  // and "h12" stored, 10 with "h10" changes nothing, while 12 with a blank hash only renews
  // updated_at. Comparing inside the one upsert keeps concurrent callers from moving the head
  // back.
  const std::string hash(frame::trimSpace(lastEventHash));
  (void)conn->exec(
      ctx,
      "INSERT INTO relay_event_heads (peer_id, event_domain, last_event_id, last_event_hash, updated_at)"
      " VALUES ($1, $2, $3, NULLIF($4, ''), now()) ON CONFLICT (peer_id, event_domain) DO UPDATE SET"
      " last_event_id = GREATEST(relay_event_heads.last_event_id, EXCLUDED.last_event_id),"
      " last_event_hash = CASE WHEN EXCLUDED.last_event_id >= relay_event_heads.last_event_id"
      " THEN COALESCE(EXCLUDED.last_event_hash, relay_event_heads.last_event_hash)"
      " ELSE relay_event_heads.last_event_hash END,"
      " updated_at = CASE WHEN EXCLUDED.last_event_id >= relay_event_heads.last_event_id"
      " THEN now() ELSE relay_event_heads.updated_at END",
      {peer, d, lastEventID, hash});
}

}  // namespace meshd::replication
