// The /network/relay/settlement/ routes: status, lists, one certificate, and
// the steps proposal, vote, certification and apply.
#include <chrono>

#include "meshd/chain/network_config.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/answers.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/settlement/flow/flow.h"
#include "meshd/settlement/flow/flow_internal.h"
#include "meshd/settlement/settlement.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/traffic/peer_proof.h"
#include "platform/db/tx.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::settlement {

using namespace std::chrono_literals;
namespace http = platform::http;
namespace db = platform::db;
using frame::Instant;
using frame::member;

namespace {

// Must match the wildcard route registered below, because the certificate handler takes everything
// after this prefix as the id.
constexpr std::string_view kCertificatePrefix = "/network/relay/settlement/certificate/";
constexpr std::string_view kPeerSignatureRequired = "peer signature is required";

// A blank column is shown as JSON null, so clients can tell "not set" from a real value; other
// text is returned trimmed.
Json nullIfBlank(std::string_view s) {
  std::string_view t = frame::trimSpace(s);
  return t.empty() ? Json() : Json(std::string(t));
}

// When the formatter yields no value the field becomes null and the rest of the row is still
// shown.
Json timestampOrNull(std::string_view s) {
  auto t = frame::explorerFormatDBTimestamp(s);
  return t ? Json(*t) : Json();
}

// Falls back to an empty string instead of null, so hash_short is a string in each answer.
Json shortHash(std::string_view s) {
  auto h = frame::relayShortHash(s);
  return h ? Json(*h) : Json("");
}

// Text that doesn't parse, or parses to something other than an object, becomes {}. The
// certificate route relies on this and treats an empty object as not found.
Json objectOf(std::string_view text) {
  auto v = platform::json::parse(text);
  return v && v->is_object() ? *v : Json::object();
}

// Starts from an array, so an empty list is sent as [] and not as null.
Json stringList(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

// The calling relay: proven by its request signature (active standing), or
// taken from its header while peer proofs are lifted; none otherwise.
frame::RelayPeer callingPeer(frame::App& app, const platform::Context& ctx, const http::Request& req,
                             bool lifted) {
  if (lifted) return frame::relayPeerID(req);
  std::string claimed;
  // The first header with a non-blank value wins, in this order; later ones are then not looked
  // at. The name is only a claim until the proof below is accepted.
  for (const char* name : {"X-Orvek-Peer-Id", "X-Relay-Peer-Id", "X-Peer-Id"}) {
    claimed = req.header(name);
    if (!frame::trimSpace(claimed).empty()) break;
  }
  if (frame::trimSpace(claimed).empty()) return {};
  const std::string own = traffic::ownRelayPeerID();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The claim is checked with this relay as the receiver and the current time in Unix seconds. Any
  // verdict other than Accepted gives the same empty result as a request without a peer header, so
  // callers need to test only for a found peer with a non-blank id.
  auto verdict = traffic::checkPeerRequestProof(
      app, ctx, req, claimed, {.receiverID = own, .nowUnix = now, .standing = traffic::PeerStanding::Active});
  if (verdict != traffic::PeerProofVerdict::Accepted) return {};
  return {claimed, true};
}

// Returns true when it has already written the 503 answer. The caller must then return at once, or
// it would write a second answer to the same request.
bool writeBlockedUnlessReady(frame::App& app, const platform::Context& ctx, http::ResponseWriter& w,
                             Instant start) {
  auto ready = settlementTablesReady(app, ctx);
  if (ready.ready) return false;
  frame::writeJSON(
      w, 503,
      Json::obj({{"ok", false}, {"status", "blocked"}, {"missing_tables", stringList(ready.missing)}}),
      start);
  return true;
}

// A failed step becomes a 409 with the error's message as the reason. A successful one is sent
// unchanged with 202, so the step has to return the complete answer body.
void writeStep(http::ResponseWriter& w, const platform::Result<Json>& answer, Instant start) {
  if (!answer) {
    frame::writeJSON(w, 409,
                     Json::obj({{"ok", false}, {"status", "rejected"}, {"reason", answer.error().message()}}),
                     start);
    return;
  }
  frame::writeJSON(w, 202, *answer, start);
}

// No pool, no table, a failed query and an empty table all give nullopt, which the status route
// shows as a null latest_certificate.
std::optional<Json> latestSettlementCertificate(frame::App& app, const platform::Context& ctx) {
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "settlement_certificates")) return std::nullopt;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::nullopt;
  // The latest certificate is the one with the highest batch_height, not the newest created_at.
  // Columns are read by position below, so the indexes have to follow any change to this list.
  auto rows =
      conn->query(ctx,
                  "SELECT batch_id, batch_height, batch_hash, settlement_hash, threshold, signer_count,"
                  " created_at::text FROM settlement_certificates ORDER BY batch_height DESC LIMIT 1");
  if (!rows || rows->empty()) return std::nullopt;
  auto r = (*rows)[0];
  return Json::obj({{"batch_id", std::string(r.text(0))},
                    {"batch_height", r.get<int64_t>(1).value_or(0)},
                    {"batch_hash", std::string(r.text(2))},
                    {"hash_short", shortHash(r.text(3))},
                    {"settlement_hash", std::string(r.text(3))},
                    {"threshold", r.get<int64_t>(4).value_or(0)},
                    {"signer_count", r.get<int64_t>(5).value_or(0)},
                    {"created_at", timestampOrNull(r.text(6))}});
}

// Without a pool or table, or after a failed query, the result is an empty array, so the items
// field keeps its type.
Json settlementBatchRows(frame::App& app, const platform::Context& ctx) {
  Json items = Json::array();
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "settlement_batches")) return items;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return items;
  // The indexes in the loop follow this column order, so a column added in the middle shifts all
  // those after it. Only the 100 highest batches are listed.
  auto rows = conn->query(ctx,
                          "SELECT batch_id, batch_height, batch_hash, COALESCE(prev_settlement_hash, ''),"
                          " COALESCE(proposer_peer_id, ''), item_count, total_value_units::text, status,"
                          " COALESCE(certificate_hash, ''), created_at::text FROM settlement_batches"
                          " ORDER BY batch_height DESC LIMIT 100");
  if (!rows) return items;
  for (auto r : *rows) {
    auto height = r.get<int64_t>(1);
    auto count = r.get<int64_t>(5);
    // A row whose height or item count can't be read is left out rather than listed with a made-up
    // 0.
    if (!height || !count) continue;
    // The total is cast to text in the query and stays text, so an amount too large for int64_t
    // keeps all its digits. Both total fields are built from this one normalised string and
    // therefore agree.
    const std::string total = frame::normalizeIntegerString(r.text(6));
    items.push_back(Json::obj({{"batch_id", std::string(r.text(0))},
                               {"batch_height", *height},
                               {"batch_hash", std::string(r.text(2))},
                               {"hash_short", shortHash(r.text(2))},
                               {"prev_settlement_hash", nullIfBlank(r.text(3))},
                               {"proposer_peer_id", nullIfBlank(r.text(4))},
                               {"item_count", *count},
                               {"total_value_units", total},
                               {"total_value", frame::formatUnitsToDecimal9(total)},
                               {"status", std::string(r.text(7))},
                               {"certificate_hash", nullIfBlank(r.text(8))},
                               {"created_at", timestampOrNull(r.text(9))}}));
  }
  return items;
}

// Differs from the batch list in two ways: hash_short is taken from settlement_hash instead of
// batch_hash, and only an unreadable height drops the row, while an unreadable threshold or
// signer_count is shown as 0.
Json settlementCertificateRows(frame::App& app, const platform::Context& ctx) {
  Json items = Json::array();
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "settlement_certificates")) return items;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return items;
  auto rows =
      conn->query(ctx,
                  "SELECT certificate_id, batch_id, batch_height, batch_hash, settlement_hash, threshold,"
                  " signer_count, status, created_at::text FROM settlement_certificates"
                  " ORDER BY batch_height DESC LIMIT 100");
  if (!rows) return items;
  for (auto r : *rows) {
    auto height = r.get<int64_t>(2);
    if (!height) continue;
    items.push_back(Json::obj({{"certificate_id", std::string(r.text(0))},
                               {"batch_id", std::string(r.text(1))},
                               {"batch_height", *height},
                               {"batch_hash", std::string(r.text(3))},
                               {"settlement_hash", std::string(r.text(4))},
                               {"hash_short", shortHash(r.text(4))},
                               {"threshold", r.get<int64_t>(5).value_or(0)},
                               {"signer_count", r.get<int64_t>(6).value_or(0)},
                               {"status", std::string(r.text(7))},
                               {"created_at", timestampOrNull(r.text(8))}}));
  }
  return items;
}

std::optional<Json> settlementCertificate(frame::App& app, const platform::Context& ctx,
                                          std::string_view id) {
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "settlement_certificates")) return std::nullopt;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::nullopt;
  // One id is tried as certificate id, settlement hash, batch id and height. The height column is
  // cast to text, not the parameter to a number, so an id such as "abc" simply doesn't match
  // instead of failing the query. "42" finds height 42, but "042" doesn't. If several rows match,
  // the highest batch wins.
  auto rows = conn->query(ctx,
                          "SELECT certificate::text FROM settlement_certificates WHERE certificate_id = $1"
                          " OR settlement_hash = $1 OR batch_id = $1 OR batch_height::text = $1"
                          " ORDER BY batch_height DESC LIMIT 1",
                          {std::string(id)});
  if (!rows || rows->empty()) return std::nullopt;
  return objectOf((*rows)[0].text(0));
}

// One deadline covers all the work of a route, readiness check included. The callers size it by
// what they do: 1 s for reads and votes, 2 s for certify, 3 s for batch creation and 5 s for
// apply.
platform::Context routeContext(frame::Duration d) {
  return platform::Context().with_timeout(d);
}

// Answers 200 even when tables are missing, with ok false and status "blocked". The other fields
// are still filled in, so the page stays useful for finding out what is wrong.
void handleSettlementStatus(frame::App& app, http::ResponseWriter& w, Instant start) {
  const auto ctx = routeContext(1s);
  auto ready = settlementTablesReady(app, ctx);
  auto latest = latestSettlementCertificate(app, ctx);
  Json counts = Json::object();
  for (auto name :
       {"settlement_batch_items", "settlement_batches", "settlement_certificates", "settlement_apply_log"})
    counts[name] = frame::safeTableCount(app, ctx, name);
  frame::writeJSON(w, 200,
                   Json::obj({{"ok", ready.ready},
                              {"schema", "orvek.relay.settlement.status.v1"},
                              {"status", ready.ready ? "ready" : "blocked"},
                              {"missing_tables", stringList(ready.missing)},
                              {"threshold", settlementThreshold(app, ctx)},
                              {"policy", chain::policyFromActiveConfig(app, ctx)},
                              {"counts", std::move(counts)},
                              {"latest_certificate", latest ? *latest : Json()}}),
                   start);
}

// Two proofs are asked for unless they are lifted: the request proof shows which relay is calling,
// and the signature in the body ties that relay to this batch, hash and vote. Only then are the
// vote and the batch status written, in one transaction.
void handleSettlementVote(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                          const Json& body, Instant start) {
  const auto ctx = routeContext(1s);
  if (writeBlockedUnlessReady(app, ctx, w, start)) return;
  const bool lifted = settlementPeerProofsLifted(app, ctx, "settlement vote");
  // A missing caller, an undecodable signature, a relay without keys and a failed check all end in
  // this same answer.
  auto unauthorized = [&] {
    frame::writeJSON(w, 401, Json::obj({{"ok", false}, {"error", kPeerSignatureRequired}}), start);
  };
  const frame::RelayPeer voter = callingPeer(app, ctx, req, lifted);
  if (!voter.found || frame::trimSpace(voter.id).empty()) return unauthorized();
  const std::string batchID = frame::firstPayloadString(body, {"batch_id"});
  if (frame::trimSpace(batchID).empty()) {
    frame::writeJSON(w, 400, Json::obj({{"ok", false}, {"error", "batch_id is required"}}), start);
    return;
  }
  std::string vote = std::string(frame::trimSpace(frame::payloadString(body, "vote")));
  // The default is filled in before the signed text is built, so a relay that leaves out the vote
  // must still have signed "vote=approve".
  if (vote.empty()) vote = "approve";
  const std::string signature(frame::trimSpace(frame::payloadString(body, "signature")));
  if (!lifted) {
    auto sig = traffic::decodeMLDSATransport(signature);
    auto keys = traffic::registeredRelaySignKeys(app, ctx, voter.id, traffic::PeerStanding::Active);
    if (!sig || !keys || keys->empty()) return unauthorized();
    // The text is rebuilt with the id of the proven caller, not with a peer named in the body, so
    // a relay can't pass on a vote signed by another one.
    const std::string text =
        settlementVoteSigningText(voter.id, batchID, settlementText(body, "batch_hash"), vote);
    std::vector<traffic::mldsaVerifyItem> items;
    // The same text and signature are paired with each registered key, since the signature doesn't
    // say which key made it. One match is enough.
    for (const auto& key : *keys) items.push_back({traffic::Bytes(text.begin(), text.end()), *sig, key});
    auto verified = traffic::verifyMLDSA65Batch(app, ctx, items);
    if (!verified || std::none_of(verified->begin(), verified->end(), [](bool ok) { return ok; }))
      return unauthorized();
  }
  // The whole body is stored next to the vote. If it can't be written out, the vote is still
  // stored, with {} as its payload.
  auto bodyText = platform::json::dump(body, {.escape = {.html = false}});
  auto fail = [&](const platform::Error& e) {
    frame::writeJSON(w, 409, Json::obj({{"ok", false}, {"error", e.message()}}), start);
  };
  // The pool can be used without a test here because the readiness check above reports blocked
  // when there is none.
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return fail(conn.error());
  auto tx = db::Tx::begin(ctx, *conn);
  if (!tx) return fail(tx.error());
  // A relay has one vote per batch: voting again replaces vote, signature and payload and moves
  // created_at. After "approve" and then "reject", only "reject" is left.
  auto stored =
      tx->exec(ctx,
               "INSERT INTO settlement_batch_votes (batch_id, peer_id, vote, signature, payload, created_at)"
               " VALUES ($1, $2, $3, $4, $5::jsonb, now()) ON CONFLICT (batch_id, peer_id) DO UPDATE SET"
               " vote = EXCLUDED.vote, signature = EXCLUDED.signature, payload = EXCLUDED.payload,"
               " created_at = now()",
               {batchID, voter.id, vote, textOrNullParam(signature), bodyText ? *bodyText : "{}"});
  if (!stored) return fail(stored.error());
  // Only "proposed" moves on to "voting", so a late vote can't pull a batch back from a later
  // status; its updated_at changes all the same.
  auto status = tx->exec(ctx,
                         "UPDATE settlement_batches SET status = CASE WHEN status = 'proposed' THEN 'voting'"
                         " ELSE status END, updated_at = now() WHERE batch_id = $1",
                         {batchID});
  if (!status) return fail(status.error());
  // The vote and the status change take effect together at this commit. The returns above leave
  // without it, and the 202 is sent only once it has succeeded.
  if (auto st = tx->commit(ctx); !st) return fail(st.error());
  frame::writeJSON(
      w, 202,
      Json::obj({{"ok", true}, {"status", "vote_recorded"}, {"batch_id", batchID}, {"peer_id", voter.id}}),
      start);
}

void handleSettlementBatchCreate(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                                 const Json& body, Instant start) {
  const auto ctx = routeContext(3s);
  if (writeBlockedUnlessReady(app, ctx, w, start)) return;
  const bool lifted = !frame::relayPeerSignaturesEnforced() &&
                      settlementPeerProofsLifted(app, ctx, "settlement batch proposer");
  frame::RelayPeer proposer = callingPeer(app, ctx, req, lifted);
  // Unlike a vote, a proposal doesn't end in a 401 when no calling relay is found; the batch is
  // then created under the id "local".
  const std::string id = proposer.found && !frame::trimSpace(proposer.id).empty() ? proposer.id : "local";
  writeStep(w, createSettlementBatch(app, ctx, id, body), start);
}

using frame::RouteHandler;

}  // namespace

// The read routes skip the readiness check because their helpers test for the table they need and
// fall back to empty results. The four steps that change settlement state go through
// writeBlockedUnlessReady before anything else touches the database.
void registerHandlers(frame::HandlerTable& table) {
  table.set("/network/relay/settlement/status",
            [](frame::App& app, http::ResponseWriter& w, http::Request&, const Json&, Instant start,
               const frame::RouteSpec&) { handleSettlementStatus(app, w, start); });
  table.set("/network/relay/settlement/batches", [](frame::App& app, http::ResponseWriter& w, http::Request&,
                                                    const Json&, Instant start, const frame::RouteSpec&) {
    const auto ctx = routeContext(1s);
    frame::writeJSON(w, 200,
                     Json::obj({{"ok", true},
                                {"schema", "orvek.relay.settlement.batches.v1"},
                                {"items", settlementBatchRows(app, ctx)}}),
                     start);
  });
  table.set("/network/relay/settlement/certificates",
            [](frame::App& app, http::ResponseWriter& w, http::Request&, const Json&, Instant start,
               const frame::RouteSpec&) {
              const auto ctx = routeContext(1s);
              frame::writeJSON(w, 200,
                               Json::obj({{"ok", true},
                                          {"schema", "orvek.relay.settlement.certificates.v1"},
                                          {"items", settlementCertificateRows(app, ctx)}}),
                               start);
            });
  table.set("/network/relay/settlement/certificate/*",
            [](frame::App& app, http::ResponseWriter& w, http::Request& req, const Json&, Instant start,
               const frame::RouteSpec&) {
              const auto ctx = routeContext(1s);
              std::string_view path = req.decoded_path;
              // A path without the prefix leaves the id empty, which skips the query and ends in
              // the 404 below.
              std::string id = path.starts_with(kCertificatePrefix)
                                   ? std::string(path.substr(kCertificatePrefix.size()))
                                   : std::string();
              std::optional<Json> doc;
              if (!id.empty()) doc = settlementCertificate(app, ctx, id);
              // The empty-object test catches a stored certificate that isn't a JSON object, since
              // objectOf has turned it into {}.
              if (!doc || !doc->is_object() || doc->as_object().empty()) {
                frame::writeJSON(
                    w, 404, Json::obj({{"ok", false}, {"error", "settlement certificate not found"}}), start);
                return;
              }
              frame::writeJSON(w, 200, Json::obj({{"ok", true}, {"certificate", *doc}}), start);
            });
  table.set("/network/relay/settlement/batch/create",
            [](frame::App& app, http::ResponseWriter& w, http::Request& req, const Json& body, Instant start,
               const frame::RouteSpec&) { handleSettlementBatchCreate(app, w, req, body, start); });
  table.set("/network/relay/settlement/vote",
            [](frame::App& app, http::ResponseWriter& w, http::Request& req, const Json& body, Instant start,
               const frame::RouteSpec&) { handleSettlementVote(app, w, req, body, start); });
  table.set("/network/relay/settlement/certify",
            [](frame::App& app, http::ResponseWriter& w, http::Request&, const Json& body, Instant start,
               const frame::RouteSpec&) {
              const auto ctx = routeContext(2s);
              // Past this line the pool and all the settlement tables are known to be there, so
              // certifySettlementBatch isn't called without them.
              if (writeBlockedUnlessReady(app, ctx, w, start)) return;
              writeStep(w, certifySettlementBatch(app, ctx, body), start);
            });
  table.set("/network/relay/settlement/apply",
            [](frame::App& app, http::ResponseWriter& w, http::Request& req, const Json& body, Instant start,
               const frame::RouteSpec&) {
              const auto ctx = routeContext(5s);
              if (writeBlockedUnlessReady(app, ctx, w, start)) return;
              // A missing query parameter is passed on as empty text, which leaves the choice to
              // dry_run in the body.
              const bool dryRun = settlementDryRun(body, req.query_value("dry_run").value_or(""));
              // A dry run is answered through the same path as a real one, so it also gives 202 on
              // success and 409 with a reason on refusal.
              writeStep(w, applySettlementBatch(app, ctx, body, dryRun), start);
            });
}

}  // namespace meshd::settlement
