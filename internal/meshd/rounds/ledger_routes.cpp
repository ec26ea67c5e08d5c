// The ledger-round routes: intents, round proposals, round votes and committed
// certificates that peer relays hand in, and the read of one certificate. The
// records are shadow records; only a certificate that is the next link of the
// chain enters it (see ledger_commit.h).
#include <string>

#include "meshd/frame/answers.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/rounds/ledger_commit.h"
#include "meshd/rounds/peer_records.h"
#include "meshd/rounds/peer_votes.h"
#include "meshd/rounds/rounds.h"
#include "platform/json/reader.h"

namespace meshd::rounds {

namespace {

namespace http = platform::http;
using frame::firstPayloadString;
using frame::payloadString;

// Must equal the registered path up to its star, since its length decides where the key begins.
constexpr std::string_view kCertificatePrefix = "/network/relay/ledger/certificate/";

}  // namespace

// Writes the intent, then its mempool entry, then its idempotency key, as separate statements with
// no transaction around them. An error in a later one leaves the earlier rows in place. Each
// statement is an upsert, so sending the same intent again goes over those rows without a
// duplicate. The result is false only when there is no database.
platform::Result<bool> persistLedgerIntent(frame::App& app, const platform::Context& parent,
                                           std::string_view intentID, std::string_view peerID,
                                           const Json& payload) {
  platform::db::Pool* pool = app.hotPool();
  if (!pool) return false;
  // One deadline covers the wait for a connection and the statements that follow, not each of them
  // separately.
  const auto ctx = parent.with_timeout(kRecordDeadline);
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(conn.error().wrap("ledger intent"));
  const std::string id(intentID), text = payloadJSONText(payload);
  // A repeated intent id replaces the payload only. The operation and the accepting peer stay as
  // first stored, even when another peer sends the id again.
  auto intent = conn->exec(
      ctx,
      "INSERT INTO ledger_intents (intent_id, operation, payload, accepted_by_peer)"
      " VALUES ($1, $2, $3::jsonb, $4) ON CONFLICT (intent_id) DO UPDATE SET"
      " payload = EXCLUDED.payload, updated_at = now()",
      {id, firstNonBlank({payloadString(payload, "operation"), "unknown"}), text, std::string(peerID)});
  if (!intent) return std::unexpected(std::move(intent.error()).wrap("ledger intent"));
  // Computed once so that the mempool entry and the idempotency key carry the same hash for this
  // payload.
  const std::string payloadHash = payloadID("payload", payload);
  if (frame::explorerTableExists(app, ctx, "ledger_mempool")) {
    const std::string priority = payloadString(payload, "priority");
    // An empty priority is stored as 0 and "7" as 7, while text that is no integer fails the cast
    // and with it the call. A repeat refreshes last_seen_at and the hash but keeps the first
    // priority and first_seen_at, so resending does not move an intent in the mempool's order.
    auto mempool = conn->exec(ctx,
                              "INSERT INTO ledger_mempool (intent_id, priority, payload_hash)"
                              " VALUES ($1, COALESCE(NULLIF($2, '')::integer, 0), $3) ON CONFLICT (intent_id)"
                              " DO UPDATE SET last_seen_at = now(), payload_hash = EXCLUDED.payload_hash",
                              {id, priority, payloadHash});
    if (!mempool) return std::unexpected(std::move(mempool.error()).wrap("ledger mempool"));
  }
  // A peer's key lives in its own namespace: certified apply checks
  // ledger_idempotency_keys before it moves money, and a peer must not be able
  // to occupy a payment's key there.
  if (frame::explorerTableExists(app, ctx, "ledger_shadow_idempotency_keys")) {
    // The first value that is not blank wins: the payload's own key, then its transaction hash,
    // then the intent id. A payload with neither of the first two is therefore keyed by its
    // intent.
    const std::string key = firstNonBlank(
        {firstPayloadString(payload, {"idempotency_key"}), firstPayloadString(payload, {"tx_hash"}), id});
    // A key stays bound to the intent and hash that first used it. If a second intent arrives with
    // the same tx_hash and no key of its own, only updated_at changes and the row still names the
    // first intent.
    auto keyed =
        conn->exec(ctx,
                   "INSERT INTO ledger_shadow_idempotency_keys (idempotency_key, intent_id, payload_hash,"
                   " status) VALUES ($1, $2, $3, 'pending') ON CONFLICT (idempotency_key) DO UPDATE SET"
                   " updated_at = now()",
                   {key, id, payloadHash});
    if (!keyed) return std::unexpected(std::move(keyed.error()).wrap("ledger intent key"));
  }
  // True once the intent row is written; the mempool and key tables are optional and their absence
  // does not change the result.
  return true;
}

// One row for each round id. False means that there is no database; a failed statement is an
// error.
platform::Result<bool> persistLedgerRound(frame::App& app, const platform::Context& parent,
                                          std::string_view roundID, std::string_view peerID,
                                          const Json& payload) {
  platform::db::Pool* pool = app.hotPool();
  if (!pool) return false;
  const auto ctx = parent.with_timeout(kRecordDeadline);
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(conn.error().wrap("ledger round"));
  // An empty height is stored as NULL, and text that is no bigint fails the statement. On a repeat
  // only the payload and updated_at change, so the proposer, height and proposal hash columns keep
  // describing the first proposal even where the new payload differs.
  auto done = conn->exec(
      ctx,
      "INSERT INTO ledger_rounds (round_id, proposer_peer_id, ledger_height, proposal_hash, payload)"
      " VALUES ($1, $2, NULLIF($3, '')::bigint, $4, $5::jsonb) ON CONFLICT (round_id) DO UPDATE SET"
      " payload = EXCLUDED.payload, updated_at = now()",
      {std::string(roundID), std::string(peerID), payloadString(payload, "ledger_height"),
       firstNonBlank({payloadString(payload, "proposal_hash"), payloadID("proposal", payload)}),
       payloadJSONText(payload)});
  if (!done) return std::unexpected(std::move(done.error()).wrap("ledger round"));
  return true;
}

// False has two meanings here: there is no database, or signatures are enforced and the vote was
// not accepted. In both cases nothing is written, and the route answers 202 with persisted false.
platform::Result<bool> persistLedgerVote(frame::App& app, const platform::Context& parent,
                                         std::string_view roundID, std::string_view peerID,
                                         const Json& payload) {
  platform::db::Pool* pool = app.hotPool();
  if (!pool) return false;
  const auto ctx = parent.with_timeout(kRecordDeadline);
  // The check comes before the connection is acquired, so this function holds none while it looks
  // up the peer's keys and judges the vote. With enforcement off, the vote is stored without this
  // check.
  if (frame::relayPeerSignaturesEnforced()) {
    auto keys = traffic::registeredRelaySignKeys(app, ctx, peerID, traffic::PeerStanding::Active);
    if (!relayVoteAccepted(app, ctx, kLedgerRoundVote, peerID, keys, payload)) return false;
  }
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(conn.error().wrap("ledger vote"));
  // The key is round and peer, so a peer has one vote in a round and a later one replaces it with
  // its signature and payload. created_at moves too, so it gives the time of the latest vote.
  auto done = conn->exec(
      ctx,
      "INSERT INTO ledger_votes (round_id, peer_id, vote, signature, payload)"
      " VALUES ($1, $2, $3, $4, $5::jsonb) ON CONFLICT (round_id, peer_id) DO UPDATE SET"
      " vote = EXCLUDED.vote, signature = EXCLUDED.signature, payload = EXCLUDED.payload,"
      " created_at = now()",
      {std::string(roundID), std::string(peerID), firstNonBlank({payloadString(payload, "vote"), "approve"}),
       payloadString(payload, "signature"), payloadJSONText(payload)});
  if (!done) return std::unexpected(std::move(done.error()).wrap("ledger vote"));
  return true;
}

// The answer is the same for each stored intent: pending and not finalized, since this route only
// records. The intent id is in the answer because it may have been derived here from the payload,
// and the caller then needs it to name the intent.
void handleRelayLedgerIntent(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                             const Json& payload, Instant start) {
  auto peer = callingRelay(app, req);
  if (!peer.found) return writePeerRequired(w, start);
  const std::string intentID =
      firstNonBlank({payloadString(payload, "intent_id"), payloadID("intent", payload)});
  // An empty context is enough, as persistLedgerIntent sets the deadline itself.
  auto persisted = persistLedgerIntent(app, platform::Context(), intentID, peer.id, payload);
  if (!persisted) return writeRecordError(w, persisted.error(), start);
  frame::writeJSON(w, 202,
                   Json::obj({{"ok", true},
                              {"status", "pending"},
                              {"finality", "waiting_for_quorum"},
                              {"intent_id", intentID},
                              {"persisted", *persisted},
                              {"finalized", false},
                              {"retry_after_ms", 2000},
                              {"money_path", "pending_only"}}),
                   start);
}

void handleRelayLedgerPropose(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                              const Json& payload, Instant start) {
  auto peer = callingRelay(app, req);
  if (!peer.found) return writePeerRequired(w, start);
  // The id is settled before the write, so the stored row and the answer name the same round even
  // when the payload gave none.
  const std::string roundID =
      firstNonBlank({payloadString(payload, "round_id"), payloadID("round", payload)});
  auto persisted = persistLedgerRound(app, platform::Context(), roundID, peer.id, payload);
  if (!persisted) return writeRecordError(w, persisted.error(), start);
  frame::writeJSON(
      w, 202,
      Json::obj({{"ok", true}, {"round_id", roundID}, {"peer_id", peer.id}, {"persisted", *persisted}}),
      start);
}

void handleRelayLedgerVote(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                           const Json& payload, Instant start) {
  // Votes and commits ask for a peer in active standing, which the intent and propose routes do
  // not ask for explicitly.
  auto peer = callingRelay(app, req, traffic::PeerStanding::Active);
  if (!peer.found) return writePeerRequired(w, start);
  const std::string roundID =
      firstNonBlank({payloadString(payload, "round_id"), payloadID("round", payload)});
  auto persisted = persistLedgerVote(app, platform::Context(), roundID, peer.id, payload);
  if (!persisted) return writeRecordError(w, persisted.error(), start);
  frame::writeJSON(
      w, 202,
      Json::obj({{"ok", true}, {"round_id", roundID}, {"peer_id", peer.id}, {"persisted", *persisted}}),
      start);
}

void handleRelayLedgerCommit(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                             const Json& payload, Instant start) {
  auto peer = callingRelay(app, req, traffic::PeerStanding::Active);
  if (!peer.found) return writePeerRequired(w, start);
  // A hash named by the payload is taken as given; one is derived from the payload only when that
  // field is blank.
  const std::string hash =
      firstNonBlank({payloadString(payload, "certificate_hash"), payloadID("certificate", payload)});
  // The deadline is made here because persistLedgerCertificate, unlike the other persist
  // functions, sets none of its own.
  auto outcome = persistLedgerCertificate(app, recordDeadline(), hash, peer.id, payload);
  // A height that holds another certificate, in the chain or among the shadow
  // rows, is the caller's conflict, not this node's failure.
  if (!outcome && outcome.error().is(platform::ErrorCode::Conflict))
    return frame::writeJSON(w, 409, Json::obj({{"ok", false}, {"error", outcome.error().message()}}), start);
  if (!outcome) return writeRecordError(w, outcome.error(), start);
  // A certificate that could not join the chain is still answered 202. If the chain's next height
  // is 6 and the payload says 7, it is kept as a shadow with the reason "not_next_height". The
  // finality and money_path members are fixed text, so stored_as is what tells the two outcomes
  // apart.
  Json answer = Json::obj({{"ok", true},
                           {"status", "accepted"},
                           {"finality", "shadow"},
                           {"certificate_hash", hash},
                           {"peer_id", peer.id},
                           {"persisted", outcome->persisted},
                           {"money_path", "pending_only"}});
  // Both members are left out without a database, and a certificate that is in the chain has no
  // shadow_reason.
  if (!outcome->storedAs.empty()) answer["stored_as"] = outcome->storedAs;
  if (!outcome->reason.empty()) answer["shadow_reason"] = outcome->reason;
  frame::writeJSON(w, 202, answer, start);
}

// Looks a certificate up by height or by hash, with one key for both, and answers with the stored
// payload.
void handleRelayLedgerCertificate(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                                  Instant start) {
  std::string_view path = req.decoded_path;
  // A path ending in "certificate/12" gives the key "12". A path without the prefix gives an empty
  // key, which gets the same 400 as a blank one.
  std::string key(frame::trimSpace(
      path.starts_with(kCertificatePrefix) ? path.substr(kCertificatePrefix.size()) : std::string_view()));
  if (key.empty())
    return frame::writeJSON(w, 400, Json::obj({{"ok", false}, {"error", "ledger_height is required"}}),
                            start);
  platform::db::Pool* pool = app.hotPool();
  if (!pool)
    return frame::writeJSON(w, 503, Json::obj({{"ok", false}, {"error", "database is not configured"}}),
                            start);
  const auto ctx = recordDeadline();
  auto conn = pool->acquire(ctx);
  if (!conn) return writeRecordError(w, conn.error(), start);
  // The chain first; a shadow certificate is found when the chain has none.
  static constexpr std::string_view kReads[] = {
      "SELECT payload::text FROM ledger_certificates WHERE ledger_height::text = $1 OR certificate_hash = $1"
      " ORDER BY ledger_height DESC LIMIT 1",
      "SELECT payload::text FROM ledger_shadow_certificates WHERE ledger_height::text = $1"
      " OR certificate_hash = $1 ORDER BY ledger_height DESC LIMIT 1",
  };
  // The order of kReads is the order of precedence: the first read with a row answers, so a shadow
  // at some height does not hide the chain's certificate there.
  for (size_t i = 0; i < std::size(kReads); ++i) {
    // The shadow table is optional and is looked for only after the chain had no match. If it is
    // absent, the loop ends and the caller gets the 404.
    if (i > 0 && !frame::explorerTableExists(app, ctx, "ledger_shadow_certificates")) break;
    // The height is compared as text, so a hash can be passed without failing a numeric cast. It
    // also means that "012" does not find height 12.
    auto rows = conn->query(ctx, kReads[i], {key});
    if (!rows) return writeRecordError(w, rows.error(), start);
    if (rows->empty()) continue;
    // A payload that does not parse still gives 200, with a default Json value as the certificate.
    auto doc = platform::json::parse((*rows)[0].text(0));
    return frame::writeJSON(w, 200, Json::obj({{"ok", true}, {"certificate", doc ? *doc : Json()}}), start);
  }
  frame::writeJSON(w, 404, Json::obj({{"ok", false}, {"error", "ledger certificate not found"}}), start);
}

}  // namespace meshd::rounds
