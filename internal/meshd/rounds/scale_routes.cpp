// The sharded ledger's inter-relay routes, all shadow records: shard and budget
// views, the listings of ledger batches and certificates, committee intents,
// batches and votes, and budget lease messages (not stored).
#include <array>
#include <string>

#include "meshd/chain/network_config.h"
#include "meshd/frame/answers.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/rounds/peer_records.h"
#include "meshd/rounds/peer_votes.h"
#include "meshd/rounds/rounds.h"
#include "meshd/settlement/settlement_items.h"
#include "meshd/wallets/finance/fast_finance.h"
#include "meshd/wallets/wallet_id.h"

namespace meshd::rounds {

namespace {

namespace http = platform::http;
using frame::firstPayloadString;
using frame::member;

// A missing parameter and a blank one both come out as an empty string, so callers need only the
// one isWalletID test.
std::string queryWalletID(const http::Request& req) {
  return std::string(frame::trimSpace(req.query_value("wallet_id").value_or("")));
}

// Builds an object from table name to count, with one count call per table. N cannot be deduced
// from a braced list, so callers write it out, as in tableCounts<4>, and must change it when they
// add a table name.
template <size_t N>
Json tableCounts(frame::App& app, const platform::Context& ctx,
                 const std::array<std::string_view, N>& tables) {
  Json counts = Json::object();
  for (auto t : tables) counts[t] = frame::safeTableCount(app, ctx, t);
  return counts;
}

// Yields 0 when the config holds no policy object, and passes 0 as the fallback for the number
// itself, so a reader of the answer has to take 0 as "no threshold known".
Json committeeThreshold(const Json& config) {
  const Json& policy = member(config, "policy");
  if (!policy.is_object()) return Json(int64_t{0});
  return Json(frame::intFromAny(member(policy, "committee_threshold"), 0));
}

// Gives the write routes one shared 202 answer. The code is the same whether or not the record was
// stored; where a route stores something, only its "persisted" field tells the two apart.
void writeShadowAccepted(http::ResponseWriter& w, Json answer, Instant start) {
  frame::writeJSON(w, 202, answer, start);
}

}  // namespace

bool persistShardMempool(frame::App& app, const platform::Context& ctx, std::string_view refID,
                         int64_t shardID, std::string_view walletID, const Json& payload) {
  platform::db::Pool* pool = poolWithTable(app, ctx, "shard_mempool");
  if (!pool) return false;
  auto conn = pool->acquire(ctx);
  if (!conn) return false;
  // Both inserts share this transaction, so a mempool row never becomes visible without its
  // payload row. Each failure below returns before the commit.
  auto tx = conn->begin(ctx);
  if (!tx) return false;
  // On a repeated ref_id this row keeps the shard, wallet, operation and hash of its first insert
  // and only moves updated_at, while the refs row below takes the newest payload.
  auto mempool =
      tx->exec(ctx,
               "INSERT INTO shard_mempool (ref_id, shard_id, wallet_id, operation, payload_hash)"
               " VALUES ($1, $2, $3, $4, $5) ON CONFLICT (ref_id) DO UPDATE SET updated_at = now()",
               {std::string(refID), shardID, textOrNullParam(walletID),
                firstNonBlank({firstPayloadString(payload, {"operation"}), "unknown"}),
                payloadID("payload", payload)});
  if (!mempool) return false;
  auto refs = tx->exec(ctx,
                       "INSERT INTO shard_mempool_refs (ref_id, payload) VALUES ($1, $2::jsonb)"
                       " ON CONFLICT (ref_id) DO UPDATE SET payload = EXCLUDED.payload, updated_at = now()",
                       {std::string(refID), payloadJSONText(payload)});
  if (!refs) return false;
  // True depends on the commit itself, since two successful inserts are not yet stored.
  return tx->commit(ctx).has_value();
}

// Writes one row per batch id, which later calls update: a batch sent as "proposed" and then as
// "committed_shadow" under the same id ends as a single row with the second status and payload.
// The conflict branch leaves shard, epoch, height and both hashes as the first insert set them.
bool persistLedgerBatch(frame::App& app, const platform::Context& ctx, std::string_view batchID,
                        std::string_view status, const Json& payload) {
  platform::db::Pool* pool = poolWithTable(app, ctx, "ledger_batches");
  if (!pool) return false;
  auto conn = pool->acquire(ctx);
  if (!conn) return false;
  // The numbers travel as text and are cast in SQL. An absent shard_id arrives as '', NULLIF makes
  // it null and COALESCE makes it 0, while "7" becomes 7. An absent epoch or height stays null.
  // Text that is not a number, such as "abc", fails the cast, so the whole statement fails and the
  // function returns false.
  auto done = conn->exec(
      ctx,
      "INSERT INTO ledger_batches (batch_id, shard_id, membership_epoch, ledger_height, batch_hash,"
      " prev_ledger_hash, payload, status) VALUES ($1, COALESCE(NULLIF($2, '')::integer, 0),"
      " NULLIF($3, '')::bigint, NULLIF($4, '')::bigint, $5, $6, $7::jsonb, $8) ON CONFLICT (batch_id) DO "
      "UPDATE"
      " SET payload = EXCLUDED.payload, status = EXCLUDED.status, updated_at = now()",
      {std::string(batchID), firstPayloadString(payload, {"shard_id", "wallet_shard"}),
       firstPayloadString(payload, {"membership_epoch"}), firstPayloadString(payload, {"ledger_height"}),
       firstNonBlank({firstPayloadString(payload, {"batch_hash"}), payloadID("batch", payload)}),
       textOrNullParam(firstPayloadString(payload, {"prev_ledger_hash"})), payloadJSONText(payload),
       std::string(status)});
  return done.has_value();
}

// Keeps one vote per peer and batch: a second vote from the same peer replaces the first and
// renews created_at. The batch id is not handed to the signature check on its own; it is covered
// only as a field of the payload, so callers must take batchID from that same payload, as
// handleRelayCommitteeVote does.
bool persistLedgerBatchVote(frame::App& app, const platform::Context& ctx, std::string_view batchID,
                            std::string_view peerID, const Json& payload) {
  if (batchID.empty()) return false;
  platform::db::Pool* pool = poolWithTable(app, ctx, "ledger_batch_votes");
  if (!pool) return false;
  // relayVoteAccepted tests the same switch, but testing it here also spares the registry lookup
  // when enforcement is off.
  if (frame::relayPeerSignaturesEnforced()) {
    auto keys = traffic::registeredRelaySignKeys(app, ctx, peerID, traffic::PeerStanding::Active);
    if (!relayVoteAccepted(app, ctx, kLedgerBatchVote, peerID, keys, payload)) return false;
  }
  // The connection for the insert is taken only after the vote has passed, so a refused vote does
  // not occupy one here.
  auto conn = pool->acquire(ctx);
  if (!conn) return false;
  // A payload that names no vote is stored as "approve"; the payload column still holds what the
  // peer sent.
  auto done = conn->exec(ctx,
                         "INSERT INTO ledger_batch_votes (batch_id, peer_id, vote, signature, payload)"
                         " VALUES ($1, $2, $3, $4, $5::jsonb) ON CONFLICT (batch_id, peer_id) DO UPDATE SET"
                         " vote = EXCLUDED.vote, signature = EXCLUDED.signature, payload = EXCLUDED.payload,"
                         " created_at = now()",
                         {std::string(batchID), std::string(peerID),
                          firstNonBlank({firstPayloadString(payload, {"vote"}), "approve"}),
                          firstPayloadString(payload, {"signature"}), payloadJSONText(payload)});
  return done.has_value();
}

Json relayLedgerBatchRows(frame::App& app, const platform::Context& ctx) {
  Json items = Json::array();
  // The sort names the table's column in full because the cast created_at::text also gives an
  // output column called created_at, and PostgreSQL would sort a bare name by that text instead of
  // by time.
  auto rows = optionalTableRows(
      app, ctx, "ledger_batches",
      "SELECT batch_id, shard_id, COALESCE(membership_epoch, 0), COALESCE(ledger_height, 0),"
      " batch_hash, COALESCE(prev_ledger_hash, ''), status, created_at::text"
      " FROM ledger_batches ORDER BY ledger_batches.created_at DESC LIMIT 100");
  if (!rows) return items;
  for (auto row : *rows) {
    auto shard = frame::parseDecimalInt64(row.text(1));
    auto epoch = frame::parseDecimalInt64(row.text(2));
    auto height = frame::parseDecimalInt64(row.text(3));
    // One unreadable number drops its row and the listing goes on. Null epochs and heights do not
    // end up here, because the query already turned them into 0.
    if (!shard || !epoch || !height) continue;
    items.push_back(Json::obj({{"batch_id", std::string(row.text(0))},
                               {"shard_id", *shard},
                               {"membership_epoch", *epoch},
                               {"ledger_height", *height},
                               {"batch_hash", std::string(row.text(4))},
                               {"hash_short", shortHashOrNull(row.text(4))},
                               {"prev_ledger_hash", textOrNull(row.text(5))},
                               {"status", std::string(row.text(6))},
                               {"created_at", timestampOrNull(row.text(7))}}));
  }
  return items;
}

// Sorts by the plain ledger_height column, so the order is numeric: height 10 comes before height
// 9. Round and committer may be null in the table; the query turns them into empty text, which
// textOrNull then maps for the answer.
Json relayLedgerCertificateRows(frame::App& app, const platform::Context& ctx) {
  Json items = Json::array();
  auto rows =
      optionalTableRows(app, ctx, "ledger_certificates",
                        "SELECT ledger_height, COALESCE(round_id, ''), certificate_hash,"
                        " COALESCE(committed_by_peer_id, ''), created_at::text FROM ledger_certificates"
                        " ORDER BY ledger_height DESC LIMIT 100");
  if (!rows) return items;
  for (auto row : *rows) {
    auto height = frame::parseDecimalInt64(row.text(0));
    if (!height) continue;
    items.push_back(Json::obj({{"ledger_height", *height},
                               {"round_id", textOrNull(row.text(1))},
                               {"certificate_hash", std::string(row.text(2))},
                               {"hash_short", shortHashOrNull(row.text(2))},
                               {"committed_by", textOrNull(row.text(3))},
                               {"created_at", timestampOrNull(row.text(4))}}));
  }
  return items;
}

// Answers with the network's shard settings and, when the query names a valid wallet, that
// wallet's shard and committee. All reads that take a context share one deadline, so a slow early
// read leaves less time for the later ones.
void handleRelayShardsStatus(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                             Instant start) {
  const auto ctx = recordDeadline();
  const std::string walletID = queryWalletID(req);
  const Json config = chain::activeNetworkConfig(app, ctx);
  // -1 marks "no shard worked out", since 0 is a shard number in its own right. Without a valid
  // wallet_id the answer carries wallet_shard -1, an empty committee and committee_available 0.
  int64_t shard = -1;
  frame::TextList committee;
  if (wallets::isWalletID(walletID)) {
    // Uses the config already loaded, so the shard, config_epoch and committee_threshold in one
    // answer all come from the same copy.
    shard = wallets::walletShardIDForConfig(app, walletID, config);
    committee = wallets::shardCommittee(app, ctx, shard);
  }
  const Json* epoch = config.find("config_epoch");
  frame::writeJSON(
      w, 200,
      Json::obj({{"ok", true},
                 {"schema", "orvek.relay.shards.status.v1"},
                 {"mode", "shadow"},
                 {"config_epoch", epoch ? *epoch : Json()},
                 {"policy", chain::policyFromActiveConfig(app, ctx)},
                 {"active_relays", chain::textListJSON(chain::ledgerFallbackActiveRelays(app, ctx))},
                 {"wallet_id", textOrNull(walletID)},
                 {"wallet_shard", shard},
                 {"committee", chain::textListJSON(committee)},
                 {"committee_available", static_cast<int64_t>(committee.size())},
                 {"committee_threshold", committeeThreshold(config)},
                 {"full_network_quorum", false},
                 {"tables", tableCounts<4>(app, ctx,
                                           {"relay_shards", "relay_shard_committees", "wallet_shard_state",
                                            "shard_mempool"})}}),
      start);
}

// Reports lease table counts and the number of active leases for the whole relay, and adds a
// spendable snapshot only for a valid wallet_id. An invalid id or a failed snapshot does not fail
// the request: "wallet" keeps its default Json value and the other fields are still filled.
void handleRelayBudgetStatus(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                             Instant start) {
  const auto ctx = recordDeadline();
  const std::string walletID = queryWalletID(req);
  Json wallet;
  if (wallets::isWalletID(walletID)) {
    if (auto record = wallets::walletSpendableSnapshot(app, ctx, walletID)) wallet = std::move(*record);
  }
  frame::writeJSON(w, 200,
                   Json::obj({{"ok", true},
                              {"schema", "orvek.relay.budget.status.v1"},
                              {"mode", "shadow"},
                              {"policy", chain::policyFromActiveConfig(app, ctx)},
                              {"wallet", std::move(wallet)},
                              {"counts", tableCounts<5>(app, ctx,
                                                        {"wallet_budget_leases", "wallet_budget_lease_usage",
                                                         "wallet_spend_tickets", "wallet_pending_debits",
                                                         "wallet_spend_fences"})},
                              {"active", settlement::activeBudgetLeaseCount(app, ctx)}}),
                   start);
}

// The row reader returns an empty array when it cannot read, so this route answers 200 with "ok"
// true in that case as well; an empty list does not prove that there are no batches.
void handleRelayLedgerBatches(frame::App& app, http::ResponseWriter& w, Instant start) {
  frame::writeJSON(w, 200,
                   Json::obj({{"ok", true},
                              {"schema", "orvek.relay.ledger.batches.v1"},
                              {"items", relayLedgerBatchRows(app, recordDeadline())}}),
                   start);
}

void handleRelayLedgerCertificates(frame::App& app, http::ResponseWriter& w, Instant start) {
  frame::writeJSON(w, 200,
                   Json::obj({{"ok", true},
                              {"schema", "orvek.relay.ledger.certificates.v1"},
                              {"items", relayLedgerCertificateRows(app, recordDeadline())}}),
                   start);
}

// Works out a shard and a reference id for the intent, then tries to store it. The peer check
// comes before the config read and the write, so an unknown caller causes neither.
void handleRelayCommitteeIntent(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                                const Json& payload, Instant start) {
  auto peer = callingRelay(app, req);
  if (!peer.found) return writePeerRequired(w, start);
  const auto ctx = recordDeadline();
  const std::string walletID = firstPayloadString(payload, {"wallet_id", "from_wallet_id"});
  // Falls back to shard 0 here, not to the -1 of the status route, and that 0 is both stored and
  // sent back. An intent with no valid wallet id is therefore recorded under shard 0.
  const int64_t shard =
      wallets::isWalletID(walletID)
          ? wallets::walletShardIDForConfig(app, walletID, chain::activeNetworkConfig(app, ctx))
          : 0;
  // The sender's own id wins, with intent_id listed ahead of ref_id; an id made from the payload
  // is used only when neither has text. It goes back in the answer, so the sender learns which id
  // was used.
  const std::string refID = firstNonBlank(
      {firstPayloadString(payload, {"intent_id", "ref_id"}), payloadID("shard_mempool", payload)});
  const bool persisted = persistShardMempool(app, ctx, refID, shard, walletID, payload);
  writeShadowAccepted(w,
                      Json::obj({{"ok", true},
                                 {"status", "pending"},
                                 {"mode", "shadow"},
                                 {"peer_id", peer.id},
                                 {"ref_id", refID},
                                 {"wallet_shard", shard},
                                 {"persisted", persisted},
                                 {"finality", "waiting_for_committee"}}),
                      start);
}

// Serves both the proposal and the commit of a batch. The status comes from the route's caller and
// not from the payload, so a peer cannot choose it through a field in the body.
void handleRelayCommitteeBatch(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                               const Json& payload, Instant start, std::string_view status) {
  auto peer = callingRelay(app, req);
  if (!peer.found) return writePeerRequired(w, start);
  // To update an earlier record the sender has to repeat its batch_id, because the row is keyed by
  // this value.
  const std::string batchID =
      firstNonBlank({firstPayloadString(payload, {"batch_id"}), payloadID("ledger_batch", payload)});
  const bool persisted = persistLedgerBatch(app, recordDeadline(), batchID, status, payload);
  writeShadowAccepted(w,
                      Json::obj({{"ok", true},
                                 {"status", status},
                                 {"mode", "shadow"},
                                 {"peer_id", peer.id},
                                 {"batch_id", batchID},
                                 {"persisted", persisted}}),
                      start);
}

// Demands an active relay, which the intent and batch routes do not, and so matches the active
// standing used for the key lookup in persistLedgerBatchVote.
void handleRelayCommitteeVote(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                              const Json& payload, Instant start) {
  auto peer = callingRelay(app, req, traffic::PeerStanding::Active);
  if (!peer.found) return writePeerRequired(w, start);
  // No id is made up when batch_id is missing, since a vote has to point at a batch. The empty id
  // makes persistLedgerBatchVote return false, and the answer is still 202 with "persisted" false,
  // just as for a vote whose signature was refused.
  const std::string batchID = firstPayloadString(payload, {"batch_id"});
  const bool persisted = persistLedgerBatchVote(app, recordDeadline(), batchID, peer.id, payload);
  writeShadowAccepted(w,
                      Json::obj({{"ok", true},
                                 {"status", "accepted"},
                                 {"mode", "shadow"},
                                 {"batch_id", batchID},
                                 {"peer_id", peer.id},
                                 {"persisted", persisted}}),
                      start);
}

// Acknowledges a lease message from a known relay. With no record written there is no "persisted"
// field; the answer returns the event name and an id made from that name and the payload instead.
void handleRelayBudgetPeerEvent(frame::App& app, http::ResponseWriter& w, const http::Request& req,
                                const Json& payload, Instant start, std::string_view event) {
  auto peer = callingRelay(app, req);
  if (!peer.found) return writePeerRequired(w, start);
  writeShadowAccepted(w,
                      Json::obj({{"ok", true},
                                 {"status", "accepted"},
                                 {"mode", "shadow"},
                                 {"event", event},
                                 {"peer_id", peer.id},
                                 {"payload_hash", payloadID(event, payload)}}),
                      start);
}

}  // namespace meshd::rounds
