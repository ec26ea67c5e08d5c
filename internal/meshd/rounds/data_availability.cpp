// Shadow records of data availability: storage nodes' votes that a block is
// available and the certificates that gather such votes. Nothing here decides
// availability or pays anybody.
#include <string>

#include "meshd/frame/answers.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/rounds/peer_records.h"
#include "meshd/rounds/peer_votes.h"
#include "meshd/rounds/rounds.h"

namespace meshd::rounds {

namespace {

namespace http = platform::http;
using frame::firstPayloadString;

// A list value as JSON text; [] when missing or null.
std::string listJSON(const Json& payload, std::string_view key) {
  const Json& v = frame::member(payload, key);
  // The text goes into a ::jsonb cast, where an empty string would fail the whole insert; "[]"
  // keeps a certificate without the list storable.
  return v.is_null() ? std::string("[]") : payloadJSONText(v);
}

}  // namespace

// Returns true only when the row was written. A missing pool or table, a vote that was not
// accepted, no connection and a failed insert all give the same false, which the handler passes on
// as "persisted".
bool persistDataAvailabilityVote(frame::App& app, const platform::Context& ctx, std::string_view peerID,
                                 const Json& payload) {
  platform::db::Pool* pool = poolWithTable(app, ctx, "data_availability_votes");
  if (!pool) return false;
  const std::string named = firstPayloadString(payload, {"storage_node"});
  // The node is half of the row's key. A payload naming "s1" is stored under s1 whichever relay
  // sent it; one without a name is stored under the calling relay's id.
  const std::string node = named.empty() ? std::string(peerID) : named;
  if (frame::relayPeerSignaturesEnforced()) {
    // The storage node signs its own vote; a vote that names none is the calling relay's.
    auto keys = named.empty()
                    ? traffic::registeredRelaySignKeys(app, ctx, peerID, traffic::PeerStanding::Active)
                    : storageNodeSignKeys(app, ctx, named);
    // The keys must belong to the same identity as node, or a vote could be checked against one
    // party's keys and stored under another's name. This runs before the connection is acquired,
    // so a refused vote takes none here.
    if (!relayVoteAccepted(app, ctx, kDataAvailabilityVote, node, keys, payload)) return false;
  }
  auto conn = pool->acquire(ctx);
  if (!conn) return false;
  // One row per block and storage node: a repeated vote replaces the earlier vote, signature and
  // payload and renews created_at instead of adding a row. A blank "vote" is stored as
  // "available".
  auto done = conn->exec(
      ctx,
      "INSERT INTO data_availability_votes (block_id, storage_node, entry_hash, vote, signature,"
      " payload) VALUES ($1, $2, $3, $4, $5, $6::jsonb) ON CONFLICT (block_id, storage_node)"
      " DO UPDATE SET vote = EXCLUDED.vote, signature = EXCLUDED.signature,"
      " payload = EXCLUDED.payload, created_at = now()",
      {firstPayloadString(payload, {"block_id"}), node, firstPayloadString(payload, {"entry_hash"}),
       firstNonBlank({firstPayloadString(payload, {"vote"}), "available"}),
       firstPayloadString(payload, {"signature"}), payloadJSONText(payload)});
  return done.has_value();
}

bool persistDataAvailabilityCertificate(frame::App& app, const platform::Context& ctx,
                                        std::string_view certificateID, const Json& payload) {
  platform::db::Pool* pool = poolWithTable(app, ctx, "data_availability_certificates");
  if (!pool) return false;
  auto conn = pool->acquire(ctx);
  if (!conn) return false;
  // The first certificate under an id wins: a repeat only sets the status to 'shadow' again,
  // leaves the stored lists, size and threshold alone, and still returns true. The size arrives as
  // text: "4096" becomes 4096, an empty one turns into null and then 0, and "abc" fails the cast,
  // so nothing is stored and the result is false.
  auto done =
      conn->exec(ctx,
                 "INSERT INTO data_availability_certificates (certificate_id, block_id, entry_hash, "
                 "size_bytes, storage_nodes,"
                 " threshold, signatures, status) VALUES ($1, $2, $3, COALESCE(NULLIF($4, '')::bigint, 0), "
                 "$5::jsonb, $6,"
                 " $7::jsonb, 'shadow') ON CONFLICT (certificate_id) DO UPDATE SET status = 'shadow'",
                 {std::string(certificateID), firstPayloadString(payload, {"block_id"}),
                  firstPayloadString(payload, {"entry_hash"}),
                  firstPayloadString(payload, {"size", "size_bytes"}), listJSON(payload, "storage_nodes"),
                  firstNonBlank({firstPayloadString(payload, {"threshold"}), "shadow"}),
                  listJSON(payload, "signatures")});
  return done.has_value();
}

Json dataAvailabilityRows(frame::App& app, const platform::Context& ctx, std::string_view blockID) {
  Json items = Json::array();
  // An empty blockID makes the first condition true for every row, so the newest 100 certificates
  // of all blocks come back. The table name in ORDER BY matters: a bare created_at would mean the
  // output column of that name, which is text, and not the stored timestamp.
  auto rows = optionalTableRows(app, ctx, "data_availability_certificates",
                                "SELECT certificate_id, block_id, entry_hash, size_bytes, threshold, status,"
                                " created_at::text FROM data_availability_certificates"
                                " WHERE $1 = '' OR block_id = $1"
                                " ORDER BY data_availability_certificates.created_at DESC LIMIT 100",
                                {std::string(blockID)});
  // Without a result the list is empty, so the status document is still answered.
  if (!rows) return items;
  for (auto row : *rows) {
    auto size = frame::parseDecimalInt64(row.text(3));
    // A row whose size does not parse is skipped and the rest are still listed, so fewer than 100
    // items does not prove that there are no more rows.
    if (!size) continue;
    items.push_back(Json::obj({{"certificate_id", std::string(row.text(0))},
                               {"block_id", std::string(row.text(1))},
                               {"entry_hash", std::string(row.text(2))},
                               {"hash_short", shortHashOrNull(row.text(2))},
                               {"size_bytes", *size},
                               {"threshold", std::string(row.text(4))},
                               {"status", std::string(row.text(5))},
                               {"created_at", timestampOrNull(row.text(6))}}));
  }
  return items;
}

void handleRelayDataAvailabilityStatus(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                                       Instant start) {
  const auto ctx = recordDeadline();
  // A missing block_id and one of blanks only both become "", which dataAvailabilityRows takes as
  // no filter.
  const std::string blockID(frame::trimSpace(req.query_value("block_id").value_or("")));
  Json counts = Json::object();
  // The counts cover the whole tables even when block_id narrows the items, so counts and items
  // need not agree.
  for (auto t : {"data_availability_certificates", "data_availability_votes"})
    counts[t] = frame::safeTableCount(app, ctx, t);
  frame::writeJSON(w, 200,
                   Json::obj({{"ok", true},
                              {"schema", "orvek.relay.data_availability.status.v1"},
                              {"mode", "shadow"},
                              {"block_id", textOrNull(blockID)},
                              {"counts", std::move(counts)},
                              {"items", dataAvailabilityRows(app, ctx, blockID)}}),
                   start);
}

// Needs a calling relay in Active standing, whose id also stands in as the storage node when the
// payload names none. The answer is 202 "accepted" even if nothing was stored; only "persisted"
// tells the sender whether the vote was kept.
void handleRelayDataAvailabilityVote(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                                     const Json& payload, Instant start) {
  auto peer = callingRelay(app, req, traffic::PeerStanding::Active);
  if (!peer.found) return writePeerRequired(w, start);
  const bool persisted = persistDataAvailabilityVote(app, recordDeadline(), peer.id, payload);
  frame::writeJSON(w, 202,
                   Json::obj({{"ok", true},
                              {"status", "accepted"},
                              {"mode", "shadow"},
                              {"peer_id", peer.id},
                              {"persisted", persisted}}),
                   start);
}

void handleRelayDataAvailabilityCertificate(frame::App& app, http::ResponseWriter& w,
                                            const http::Request& req, const Json& payload, Instant start) {
  auto peer = callingRelay(app, req);
  if (!peer.found) return writePeerRequired(w, start);
  // A certificate sent without an id, or with a blank one, gets one that payloadID makes from the
  // payload. The answer returns the id used, so the sender learns the key of its record.
  const std::string certificateID = firstNonBlank(
      {firstPayloadString(payload, {"certificate_id"}), payloadID("data_availability_certificate", payload)});
  // As with votes, a failed write changes only "persisted" and not the 202.
  const bool persisted = persistDataAvailabilityCertificate(app, recordDeadline(), certificateID, payload);
  frame::writeJSON(w, 202,
                   Json::obj({{"ok", true},
                              {"status", "accepted"},
                              {"mode", "shadow"},
                              {"certificate_id", certificateID},
                              {"peer_id", peer.id},
                              {"persisted", persisted}}),
                   start);
}

}  // namespace meshd::rounds
