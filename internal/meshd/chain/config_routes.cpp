/*
 * Serves the network configuration endpoints: a relay proposes a policy and membership under an
 * epoch, relays vote on that epoch, and an activation puts it in force once enough votes count.
 * Requests enter through the handlers that registerNetworkConfigHandlers binds, pass
 * handleNetworkProtocolRoute, and end in one handler that writes the response. The steps share
 * their state through database tables keyed by epoch, so a record must be proposed before it can
 * be activated. Proposing, voting and activating demand an identified relay, while the read
 * endpoints turn an unavailable table into empty lists or objects.
 */
#include "meshd/chain/config_routes.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "meshd/chain/config_activation.h"
#include "meshd/chain/finality.h"
#include "meshd/chain/network_config.h"
#include "meshd/chain/state.h"
#include "meshd/frame/answers.h"
#include "meshd/frame/cacheable.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/traffic/peer_proof.h"
#include "platform/db/tx.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::chain {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDiffPrefix = "/network/config/diff/";
constexpr int kAutoEpochAttempts = 5;

using frame::member;

using frame::objectOrEmpty;

// Text that does not parse, or parses to something other than an object, becomes {}, so a damaged
// column costs its own field and not the whole row.
Json storedObjectOrEmpty(std::string_view text) {
  auto v = platform::json::parse(text);
  return v && v->is_object() ? std::move(*v) : Json::object();
}

// Whitespace alone counts as no text: "  " gives null and " abc " gives "abc".
Json textOrNull(std::string_view s) {
  std::string_view t = frame::trimSpace(s);
  return t.empty() ? Json() : Json(t);
}

Json timeOrNull(std::string_view s) {
  auto f = frame::explorerFormatDBTimestamp(s);
  return f ? Json(*f) : Json();
}

// The text is bound to jsonb parameters, so a value that cannot be written out falls back to "{}",
// which is still valid JSON.
std::string jsonText(const Json& v) {
  auto s = platform::json::dump(v);
  return s ? *s : std::string("{}");
}

// The context of a handler's database work.
platform::Context handlerContext(std::chrono::milliseconds d) {
  return platform::Context().with_timeout(d);
}

Json peerRequired() {
  return Json::obj({{"ok", false}, {"error", "peer identity header is required"}});
}

Json dbError(const platform::Error& e) {
  return Json::obj({{"ok", false}, {"error", e.message()}});
}

// An empty field becomes nullopt, so the column receives NULL and not an empty string.
std::optional<std::string> trimmedOrNull(const Json& payload, std::string_view key) {
  std::string s = frame::payloadString(payload, key);
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

// The epoch is part of the hashed content, so the same policy and membership proposed under epochs
// 7 and 8 have two different hashes. Whoever changes the epoch must compute the hash again.
// Proposer, parent hash and signature stay outside it, so they do not distinguish two proposals.
platform::Result<std::string> networkConfigHash(int64_t epoch, const Json& policy, const Json& membership) {
  return frame::stablePayloadID(
      "network_config", Json::obj({{"epoch", epoch}, {"policy", policy}, {"membership", membership}}));
}

// The gate for the three writing handlers: they answer 401 when the returned peer is not found,
// before touching the database, and use its id as proposer, voter or activator. No identity is
// taken from the JSON body.
frame::RelayPeer callingRelay(frame::App& app, const platform::http::Request& req) {
  return traffic::relayPeerIDWithProof(app, req, traffic::PeerStanding::Active);
}

// Accepts a list whose items are plain URLs or objects carrying one. Text that is not a JSON array
// gives an empty list, and an item without a usable URL is left out instead of failing the rest.
frame::TextList ledgerRelaysFromJSON(std::string_view text) {
  frame::TextList out;
  auto v = platform::json::parse(text);
  if (!v || !v->is_array()) return out;
  for (const Json& item : v->as_array()) {
    if (item.is_string()) {
      if (auto n = frame::normalizeRelayBaseURL(item.as_string()); !n.empty()) out.push_back(n);
    } else if (item.is_object()) {
      // The order of the keys is their precedence. The first one that normalizes to something wins
      // and the break ends the search, so an object with both base_url and url adds one relay, not
      // two.
      for (auto key : {"base_url", "url", "relay", "public_url"}) {
        if (auto n = frame::normalizeRelayBaseURL(frame::relayString(member(item, key))); !n.empty()) {
          out.push_back(n);
          break;
        }
      }
    }
  }
  // Sorting makes the answer independent of the order in which the relays were stored. Duplicates
  // are kept.
  std::sort(out.begin(), out.end());
  return out;
}

// Newest epoch first, at most limit rows. Each failure on the way (no pool, no table, no
// connection, a failed query) ends in an empty array, so a caller cannot tell an outage from an
// empty history by this result alone.
Json networkConfigRows(frame::App& app, const platform::Context& ctx, int64_t limit) {
  Json items = Json::array();
  platform::db::Pool* pool = app.hotPool();
  if (!pool || !frame::tableExists(ctx, pool, "network_config_records")) return items;
  auto conn = pool->acquire(ctx);
  if (!conn) return items;
  auto rows = conn->query(ctx,
                          "SELECT config_epoch, config_hash, parent_config_hash, proposed_by_peer, status, "
                          "proposed_at::text, activated_at::text, policy_json::text, membership_json::text "
                          "FROM network_config_records ORDER BY config_epoch DESC LIMIT $1",
                          {limit});
  if (!rows) return items;
  for (auto row : *rows) {
    // A row whose epoch cannot be read is dropped, since the epoch is what identifies the entry to
    // clients.
    auto epoch = frame::parseDecimalInt64(row.text(0));
    if (!epoch) continue;
    items.push_back(Json::obj({
        {"config_epoch", *epoch},
        {"config_hash", std::string(row.text(1))},
        {"parent_config_hash", textOrNull(row.text(2))},
        {"proposed_by_peer", std::string(row.text(3))},
        {"status", std::string(row.text(4))},
        {"proposed_at", timeOrNull(row.text(5))},
        {"activated_at", timeOrNull(row.text(6))},
        {"policy", storedObjectOrEmpty(row.text(7))},
        {"membership", storedObjectOrEmpty(row.text(8))},
    }));
  }
  return items;
}

// Returns {} for an epoch below 1, for an unknown epoch and for any database failure alike.
// Callers therefore test a field, as the activation does with config_hash, and cannot learn which
// of these happened.
Json networkConfigRecord(frame::App& app, const platform::Context& ctx, int64_t epoch) {
  platform::db::Pool* pool = app.hotPool();
  if (epoch < 1 || !pool || !frame::tableExists(ctx, pool, "network_config_records")) return Json::object();
  auto conn = pool->acquire(ctx);
  if (!conn) return Json::object();
  auto rows =
      conn->query(ctx,
                  "SELECT config_epoch, config_hash, status, policy_json::text, membership_json::text "
                  "FROM network_config_records WHERE config_epoch = $1",
                  {epoch});
  if (!rows || rows->empty()) return Json::object();
  auto row = (*rows)[0];
  return Json::obj({
      {"config_epoch", epoch},
      {"config_hash", std::string(row.text(1))},
      {"status", std::string(row.text(2))},
      {"policy", storedObjectOrEmpty(row.text(3))},
      {"membership", storedObjectOrEmpty(row.text(4))},
  });
}

// Writes through the caller's transaction and neither commits nor rolls back, so the membership
// row stands or falls with the rest of the activation. A returned error must make the caller give
// up the transaction.
platform::Status materializeMembershipFromConfig(const platform::Context& ctx, platform::db::Tx& tx,
                                                 int64_t epoch, std::string_view hash, const Json& record) {
  const Json& membership = member(record, "membership");
  const Json& policy = member(record, "policy");
  // The lists are rebuilt through the text list helpers and not copied from the record, so the
  // columns hold lists of strings whatever shape the proposal had. This first one fills three
  // columns: members, active_relays and active_relays_json all take $2.
  std::string active = jsonText(textListJSON(frame::relayStrings(member(membership, "active_relays"))));
  std::string sync = jsonText(textListJSON(frame::relayStrings(member(membership, "sync_relays"))));
  std::string validators =
      jsonText(textListJSON(frame::relayStrings(member(membership, "financial_validators"))));
  std::string storage = jsonText(objectOrEmpty(membership, "storage_hosts_policy"));
  std::string quorumPolicy = jsonText(objectOrEmpty(membership, "quorum_policy"));
  // The quorum comes from the policy's committee_threshold, not from the membership's
  // quorum_policy, which is only stored beside it. The floor of 1 turns a threshold of 0 or less
  // into 1, so no membership is recorded as needing no votes.
  int64_t quorum = std::max<int64_t>(frame::relayInt(member(policy, "committee_threshold")), 1);
  // The configuration hash is also the membership key, so activating the same configuration again
  // renews its row and adds none. The update branch leaves quorum_required and membership_epoch
  // alone: a hash from networkConfigHash covers both epoch and policy, so equal hashes carry equal
  // values for these. Epoch and hash are each bound once and used twice, as $4 and $1.
  auto done =
      tx.exec(ctx,
              "INSERT INTO network_membership_epochs (membership_hash, members, active_relays, "
              "active_relays_json, quorum_required, status, membership_epoch, sync_relays_json, "
              "financial_validators_json, storage_hosts_policy_json, quorum_policy_json, config_epoch, "
              "config_hash, activated_at) "
              "VALUES ($1, $2::jsonb, $2::jsonb, $2::jsonb, $3, 'active', $4, $5::jsonb, $6::jsonb, "
              "$7::jsonb, $8::jsonb, $4, $1, now()) "
              "ON CONFLICT (membership_hash) DO UPDATE SET status = 'active', "
              "members = EXCLUDED.members, active_relays = EXCLUDED.active_relays, "
              "active_relays_json = EXCLUDED.active_relays_json, "
              "sync_relays_json = EXCLUDED.sync_relays_json, "
              "financial_validators_json = EXCLUDED.financial_validators_json, "
              "storage_hosts_policy_json = EXCLUDED.storage_hosts_policy_json, "
              "quorum_policy_json = EXCLUDED.quorum_policy_json, config_epoch = EXCLUDED.config_epoch, "
              "config_hash = EXCLUDED.config_hash, activated_at = now(), "
              // A rollback makes the older membership the newest in force again.
              "effective_at = now()",
              {std::string(hash), active, quorum, epoch, sync, validators, storage, quorumPolicy});
  if (!done) return std::unexpected(done.error());
  return {};
}

// Lists memberships by when they took effect, not by epoch: after a rollback from epoch 9 to epoch
// 7 the row of 7 comes first. As with the configuration rows, a database failure gives an empty
// array.
Json networkMembershipRows(frame::App& app, const platform::Context& ctx, int64_t limit) {
  Json items = Json::array();
  platform::db::Pool* pool = app.hotPool();
  if (!pool || !frame::tableExists(ctx, pool, "network_membership_epochs")) return items;
  auto conn = pool->acquire(ctx);
  if (!conn) return items;
  // The sort column is written with its table name because the cast in the select list yields an
  // output column also called effective_at. PostgreSQL prefers the output name in ORDER BY, so the
  // bare name would sort the text form and not the timestamp. The COALESCE calls serve rows that
  // lack the newer columns: epoch_id stands in for membership_epoch, and the relay list is taken
  // from the first of three columns that is set.
  auto rows = conn->query(ctx,
                          "SELECT epoch_id, COALESCE(membership_epoch, epoch_id), status, quorum_required, "
                          "COALESCE(active_relays_json, active_relays, members)::text, "
                          "COALESCE(config_epoch, 0), config_hash, effective_at::text "
                          "FROM network_membership_epochs"
                          " ORDER BY network_membership_epochs.effective_at DESC, epoch_id DESC LIMIT $1",
                          {limit});
  if (!rows) return items;
  for (auto row : *rows) {
    auto id = frame::parseDecimalInt64(row.text(0));
    auto epoch = frame::parseDecimalInt64(row.text(1));
    auto quorum = frame::parseDecimalInt64(row.text(3));
    auto config = frame::parseDecimalInt64(row.text(5));
    // The numbers are checked together before any is used, so a row is either listed with all of
    // them or left out.
    if (!id || !epoch || !quorum || !config) continue;
    items.push_back(Json::obj({
        {"epoch_id", *id},
        {"membership_epoch", *epoch},
        {"status", std::string(row.text(2))},
        {"quorum_required", *quorum},
        {"active_relays", textListJSON(ledgerRelaysFromJSON(row.text(4)))},
        {"config_epoch", *config},
        {"config_hash", textOrNull(row.text(6))},
        {"effective_at", timeOrNull(row.text(7))},
    }));
  }
  return items;
}

namespace {

// Rows of relay_sync_peer_state in base_url order; nothing when the table is
// missing, unreadable or holds no readable row.
std::optional<Json> peerStateRows(frame::App& app, const platform::Context& ctx,
                                  const frame::TextList& relays) {
  platform::db::Pool* pool = app.hotPool();
  if (!pool || !frame::explorerTableExists(app, ctx, "relay_sync_peer_state")) return std::nullopt;
  auto conn = pool->acquire(ctx);
  if (!conn) return std::nullopt;
  auto rows = conn->query(ctx,
                          "SELECT base_url, COALESCE(last_ping_status, ''), COALESCE(verify_status, ''), "
                          "COALESCE(ledger_height, 0), COALESCE(ledger_hash, ''), updated_at::text, "
                          "COALESCE(floor(extract(epoch FROM last_seen_at))::bigint, 0) "
                          "FROM relay_sync_peer_state ORDER BY base_url");
  if (!rows || rows->empty()) return std::nullopt;
  // Both sides are normalized before they are compared, so a relay still counts as a quorum member
  // when the table and the given list spell its URL differently.
  std::set<std::string, std::less<>> members;
  for (const auto& r : relays) members.insert(frame::normalizeRelayBaseURL(r));
  Json out = Json::array();
  for (auto row : *rows) {
    // The query turns NULL into 0 for both numbers, so a relay never seen is listed with
    // last_seen_unix 0; only an unreadable number drops the row.
    auto height = frame::parseDecimalInt64(row.text(3));
    auto seen = frame::parseDecimalInt64(row.text(6));
    if (!height || !seen) continue;
    std::string url = frame::normalizeRelayBaseURL(row.text(0));
    std::string status(row.text(1));
    std::string verify(row.text(2));
    std::string hash(row.text(4));
    auto updated = frame::explorerFormatDBTimestamp(row.text(5));
    auto shortHash = frame::relayShortHash(hash);
    out.push_back(Json::obj({
        {"base_url", url},
        {"status", frame::trimSpace(status).empty() ? std::string("unknown") : status},
        {"verify_status", frame::trimSpace(verify).empty() ? std::string("unknown") : verify},
        {"ledger_height", *height},
        {"ledger_hash", hash},
        {"hash_short", shortHash ? Json(*shortHash) : Json()},
        {"last_observed", updated ? Json(*updated) : Json()},
        {"last_seen_unix", *seen},
        {"quorum_member", members.contains(url)},
    }));
  }
  // When every row was skipped the result is nullopt and not an empty array, because only nullopt
  // sends ledgerPeerStateSnapshot to its fallback list.
  if (out.size() == 0) return std::nullopt;
  return out;
}

}  // namespace

// When observed rows exist they alone make up the answer: relays outside the given list appear
// with quorum_member false, and a listed relay without a row does not appear. The list itself is
// used only when there are no rows.
Json ledgerPeerStateSnapshot(frame::App& app, const platform::Context& ctx, const frame::TextList& relays) {
  if (auto rows = peerStateRows(app, ctx, relays)) return std::move(*rows);
  // Without observed peer rows every relay is listed with what this node knows of it.
  std::string self = frame::configuredRelayBaseURL();
  Json out = Json::array();
  for (const auto& url : relays) {
    // The test for an empty self keeps an unconfigured node from claiming an entry with an empty
    // URL. URLs are compared as they stand here, so the list must hold them in the form
    // configuredRelayBaseURL returns.
    bool own = !self.empty() && url == self;
    out.push_back(Json::obj({
        {"base_url", url},
        {"status", own ? "ok" : "unknown"},
        {"verify_status", own ? "ok" : "unknown"},
        {"ledger_height", 0},
        {"ledger_hash", ""},
        {"hash_short", Json()},
        {"quorum_member", true},
    }));
  }
  return out;
}

Json networkRegistryMembershipSnapshot(frame::App& app, const platform::Context& ctx, const Json& payload) {
  // The registry area builds its own snapshot (heartbeats, revisions).
  if (app.chain && app.chain->registryMembershipSnapshot) {
    return app.chain->registryMembershipSnapshot(app, ctx, payload);
  }
  return Json::obj({
      {"source", "network_registry_unavailable"},
      {"nodes", Json::array()},
      {"count", 0},
      {"membership_hash", ""},
  });
}

// --- handlers ------------------------------------------------------------------

void handleNetworkConfig(frame::App& app, ResponseWriter& w, Request& req, frame::Instant start) {
  Json record = activeNetworkConfig(app, handlerContext(1000ms));
  // Only a good record goes out with a cache policy, ten seconds unless the environment sets
  // another duration. A failed read takes the plain 503 path, so the caching given to good answers
  // is not applied to an outage.
  if (relayRecordOK(member(record, "ok"))) {
    auto ttl = frame::envDuration("RELAY_NETWORK_CONFIG_CACHE_TTL", std::chrono::seconds(10));
    frame::writeCacheableJSONWithPolicy(w, &req, 200, record, ttl, "private", start);
    return;
  }
  frame::writeJSON(w, 503, record, start);
}

// Answers 200 even when the tables cannot be read. A client sees trouble in the embedded active
// record or in an empty items list, not in the status code.
void handleNetworkConfigHistory(frame::App& app, ResponseWriter& w, frame::Instant start) {
  auto ctx = handlerContext(1000ms);
  Json active = activeNetworkConfig(app, ctx);
  frame::writeJSON(w, 200,
                   Json::obj({{"ok", true},
                              {"schema", "orvek.relay.network.config.history.v1"},
                              {"active", std::move(active)},
                              {"items", networkConfigRows(app, ctx, 50)}}),
                   start);
}

// Compares one stored epoch with the active configuration by epoch and by hash; the contents are
// not compared field by field. An unknown epoch is still a 200, with an empty target object.
void handleNetworkConfigDiff(frame::App& app, ResponseWriter& w, Request& req, frame::Instant start) {
  auto ctx = handlerContext(1000ms);
  std::string_view rest = req.path;
  // The routed path is a pattern, so the epoch has to be read from the request:
  // "/network/config/diff/12" leaves "12". Text that is not a number becomes epoch 0, for which
  // networkConfigRecord returns {} without a query.
  if (rest.starts_with(kDiffPrefix)) rest.remove_prefix(kDiffPrefix.size());
  frame::IntText parsed = frame::readDecimalInt64(rest);
  int64_t target = parsed.status == frame::IntTextStatus::Syntax ? 0 : parsed.value;
  Json active = activeNetworkConfig(app, ctx);
  Json record = networkConfigRecord(app, ctx, target);
  // These two are references into active, so active must stay alive and must not be moved from
  // until the response is built. The record is moved into the response below, which is why its
  // hash is compared first.
  const Json& activeEpoch = member(active, "config_epoch");
  const Json& activeHash = member(active, "config_hash");
  bool sameEpoch = target == frame::intFromAny(activeEpoch, 0);
  bool sameHash = frame::relayString(member(record, "config_hash")) == frame::relayString(activeHash);
  frame::writeJSON(w, 200,
                   Json::obj({{"ok", true},
                              {"schema", "orvek.relay.network.config.diff.v1"},
                              {"target_epoch", target},
                              {"active_epoch", activeEpoch},
                              {"active_hash", activeHash},
                              {"target", std::move(record)},
                              {"diff", Json::obj({{"same_epoch", sameEpoch}, {"same_hash", sameHash}})}}),
                   start);
}

// Stores a proposal under the epoch the caller names, or under the next free one. The insert
// itself decides who gets an epoch: there is no lock, and a lost race shows up as a conflict that
// the loop below resolves.
void handleNetworkConfigPropose(frame::App& app, ResponseWriter& w, Request& req, const Json& payload,
                                frame::Instant start) {
  frame::RelayPeer peer = callingRelay(app, req);
  if (!peer.found) return frame::writeJSON(w, 401, peerRequired(), start);
  auto ctx = handlerContext(1000ms);
  platform::db::Pool* pool = app.hotPool();
  if (!pool || !frame::tableExists(ctx, pool, "network_config_records")) {
    return frame::writeJSON(w, 503,
                            Json::obj({{"ok", false},
                                       {"status", "blocked"},
                                       {"reason", "network_config_records table is unavailable"}}),
                            start);
  }
  auto conn = pool->acquire(ctx);
  if (!conn) return frame::writeJSON(w, 503, dbError(conn.error()), start);

  int64_t epoch = frame::intFromAny(member(payload, "config_epoch"), 0);
  // Remembered before epoch is overwritten, because only an epoch chosen here may be exchanged for
  // another on a conflict. A caller who named the epoch gets a 409 instead of a proposal under a
  // different number.
  const bool autoEpoch = epoch < 1;
  // Gives 1 for an empty table, otherwise the highest epoch plus one. The number is not reserved,
  // so two proposers can read the same one.
  auto nextEpoch = [&]() -> std::optional<int64_t> {
    auto rows = conn->query(ctx, "SELECT COALESCE(MAX(config_epoch), 0) + 1 FROM network_config_records");
    if (!rows || rows->empty()) return std::nullopt;
    return frame::parseDecimalInt64((*rows)[0].text(0));
  };
  if (autoEpoch) {
    if (auto next = nextEpoch()) epoch = *next;
  }

  Json policy = objectOrEmpty(payload, "policy");
  Json membership = objectOrEmpty(payload, "membership");
  // A proposal may carry only the half it changes: with a policy and no membership, the active
  // membership is copied in. An explicit {} counts as absent. The copy happens before hashing, so
  // the hash covers what is really stored.
  if (policy.as_object().empty() || membership.as_object().empty()) {
    Json active = activeNetworkConfig(app, ctx);
    if (policy.as_object().empty()) policy = objectOrEmpty(active, "policy");
    if (membership.as_object().empty()) membership = objectOrEmpty(active, "membership");
  }
  std::string givenHash = frame::payloadString(payload, "config_hash");
  auto parent = trimmedOrNull(payload, "parent_config_hash");
  auto signature = trimmedOrNull(payload, "signature");
  std::string policyText = jsonText(policy), membershipText = jsonText(membership),
              payloadText = jsonText(payload.is_object() ? payload : Json::object());

  // Suppose the highest epoch is 6 and two proposals without an epoch both read 7. One insert
  // succeeds; the other finds 7 taken by different content, reads 8, computes the hash for 8 and
  // inserts again. The hash has to be computed inside the loop for that reason, while the JSON
  // texts above do not depend on the epoch and are built once.
  for (int attempt = 0;; ++attempt) {
    auto computed = networkConfigHash(epoch, policy, membership);
    if (!computed) return frame::writeJSON(w, 400, dbError(computed.error()), start);
    // A stored hash always names its content: a given hash must be the one the content has.
    if (!givenHash.empty() && givenHash != *computed) {
      return frame::writeJSON(w, 400,
                              Json::obj({{"ok", false},
                                         {"error", "config_hash does not match the proposed configuration"},
                                         {"expected_config_hash", *computed}}),
                              start);
    }
    // DO NOTHING with RETURNING gives a row only when this call inserted it. An empty result
    // therefore means the epoch was already taken, and an existing record is never overwritten,
    // which keeps its votes attached to the content they were cast for.
    auto inserted =
        conn->query(ctx,
                    "INSERT INTO network_config_records (config_epoch, config_hash, parent_config_hash, "
                    "proposed_by_peer, proposal_payload, policy_json, membership_json, signature, status) "
                    "VALUES ($1, $2, $3, $4, $5::jsonb, $6::jsonb, $7::jsonb, $8, 'proposed') "
                    "ON CONFLICT (config_epoch) DO NOTHING RETURNING config_epoch",
                    {epoch, *computed, parent, peer.id, payloadText, policyText, membershipText, signature});
    if (!inserted) return frame::writeJSON(w, 503, dbError(inserted.error()), start);
    auto accepted = [&] {
      frame::writeJSON(w, 202,
                       Json::obj({{"ok", true},
                                  {"status", "proposed"},
                                  {"config_epoch", epoch},
                                  {"config_hash", *computed},
                                  {"proposed_by_peer", peer.id}}),
                       start);
    };
    if (!inserted->empty()) return accepted();
    // The epoch is taken. The same content again is the same proposal; other
    // content never replaces a stored (possibly active) configuration.
    auto existing =
        conn->query(ctx, "SELECT config_hash FROM network_config_records WHERE config_epoch = $1", {epoch});
    if (!existing) return frame::writeJSON(w, 503, dbError(existing.error()), start);
    // If no row is found the hash stays empty. It cannot equal the computed one, so the case is
    // handled as a conflict and not as a repeated proposal.
    std::string storedHash = existing->empty() ? std::string() : std::string((*existing)[0].text(0));
    // This makes a resend harmless: a client that lost the first response gets the same 202 and
    // hash again, with nothing written the second time.
    if (storedHash == *computed) return accepted();
    // attempt counts from 0, so with a limit of 5 the last retry starts at attempt 4, and a
    // conflict there falls through to the 409. Under constant competition a request thus makes at
    // most five inserts.
    if (autoEpoch && attempt + 1 < kAutoEpochAttempts) {
      if (auto next = nextEpoch()) {
        epoch = *next;
        continue;
      }
    }
    return frame::writeJSON(w, 409,
                            Json::obj({{"ok", false},
                                       {"error", "config_epoch is already proposed with other content"},
                                       {"config_epoch", epoch},
                                       {"config_hash", storedHash}}),
                            start);
  }
}

// Records the calling relay's vote without judging it. Whether the vote counts is decided at
// activation, so a 202 here means stored, not accepted as an approval.
void handleNetworkConfigVote(frame::App& app, ResponseWriter& w, Request& req, const Json& payload,
                             frame::Instant start) {
  frame::RelayPeer peer = callingRelay(app, req);
  if (!peer.found) return frame::writeJSON(w, 401, peerRequired(), start);
  auto ctx = handlerContext(1000ms);
  int64_t epoch = frame::intFromAny(member(payload, "config_epoch"), 0);
  platform::db::Pool* pool = app.hotPool();
  if (epoch < 1 || !pool || !frame::tableExists(ctx, pool, "network_config_votes")) {
    return frame::writeJSON(w, 400, Json::obj({{"ok", false}, {"error", "config_epoch is required"}}), start);
  }
  std::string vote = frame::payloadString(payload, "vote");
  // Leaving the vote out means approval. Other text is stored as given, but only the exact word
  // "approve" counts later: "Approve" or "reject" adds nothing.
  if (vote.empty()) vote = "approve";
  auto conn = pool->acquire(ctx);
  if (!conn) return frame::writeJSON(w, 503, dbError(conn.error()), start);
  // A relay has one row per epoch, so voting again replaces the earlier vote and can also withdraw
  // an approval. created_at moves along with it, so the row is dated by the latest vote. The whole
  // payload is kept because a config_hash named in it ties the vote to that content.
  auto done = conn->exec(ctx,
                         "INSERT INTO network_config_votes (config_epoch, peer_id, vote, signature, payload) "
                         "VALUES ($1, $2, $3, $4, $5::jsonb) "
                         "ON CONFLICT (config_epoch, peer_id) DO UPDATE SET vote = EXCLUDED.vote, "
                         "signature = EXCLUDED.signature, payload = EXCLUDED.payload, created_at = now()",
                         {epoch, peer.id, vote, trimmedOrNull(payload, "signature"),
                          jsonText(payload.is_object() ? payload : Json::object())});
  if (!done) return frame::writeJSON(w, 503, dbError(done.error()), start);
  frame::writeJSON(
      w, 202, Json::obj({{"ok", true}, {"status", "voted"}, {"config_epoch", epoch}, {"peer_id", peer.id}}),
      start);
}

// Checks everything that can be refused cheaply, then leaves the decision and all writes to
// activateNetworkConfig. Any identified relay may ask, even for an older epoch; it is the counted
// votes that permit the change.
void handleNetworkConfigActivate(frame::App& app, ResponseWriter& w, Request& req, const Json& payload,
                                 frame::Instant start) {
  frame::RelayPeer peer = callingRelay(app, req);
  if (!peer.found) return frame::writeJSON(w, 401, peerRequired(), start);
  auto ctx = handlerContext(1500ms);
  int64_t epoch = frame::intFromAny(member(payload, "config_epoch"), 0);
  platform::db::Pool* pool = app.hotPool();
  if (epoch < 1 || !pool || !frame::tableExists(ctx, pool, "network_config_active")) {
    return frame::writeJSON(w, 400, Json::obj({{"ok", false}, {"error", "config_epoch is required"}}), start);
  }
  // Read before the transaction starts and handed to it. That works because a proposal never
  // replaces the content of a stored epoch, so the policy, membership and hash read here cannot be
  // altered by a later proposal.
  Json record = networkConfigRecord(app, ctx, epoch);
  std::string hash = frame::relayString(member(record, "config_hash"));
  if (hash.empty()) {
    return frame::writeJSON(w, 404, Json::obj({{"ok", false}, {"error", "config record not found"}}), start);
  }
  // Without the votes nothing can approve, and without the membership table
  // the activation could not record what it activates.
  for (std::string_view table : {"network_config_votes", "network_membership_epochs"}) {
    if (!frame::tableExists(ctx, pool, table)) {
      return frame::writeJSON(w, 503,
                              Json::obj({{"ok", false},
                                         {"status", "blocked"},
                                         {"reason", std::string(table) + " table is unavailable"}}),
                              start);
    }
  }

  // The certificate is made of the votes that counted; one in the request is not taken.
  auto outcome = activateNetworkConfig(app, ctx, *pool, epoch, record, peer.id);
  // An error and a refusal are kept apart: a failed transaction is a 503 that may be tried again
  // as it is, while the 409 needs more votes first. With three active relays, no configuration
  // active yet, a configured threshold of at least 3 and two counted approvals, the 409 reports
  // approvals 2 and required_approvals 3.
  if (!outcome) return frame::writeJSON(w, 503, dbError(outcome.error()), start);
  if (!outcome->Activated) {
    return frame::writeJSON(w, 409,
                            Json::obj({{"ok", false},
                                       {"error", "not enough approving votes from active relays"},
                                       {"config_epoch", epoch},
                                       {"config_hash", hash},
                                       {"approvals", static_cast<int64_t>(outcome->Approvals.size())},
                                       {"required_approvals", outcome->Threshold.Required}}),
                            start);
  }
  frame::writeJSON(w, 200,
                   Json::obj({{"ok", true},
                              {"status", "active"},
                              {"config_epoch", epoch},
                              {"config_hash", hash},
                              {"activated_by_peer", peer.id}}),
                   start);
}

// Gathers the active configuration, ledger membership, peer state and the last 20 memberships into
// one answer under a single context.
void handleNetworkMembership(frame::App& app, ResponseWriter& w, const Json& payload, frame::Instant start) {
  auto ctx = handlerContext(1000ms);
  Json out = Json::obj({
      {"ok", true},
      {"status", "ok"},
      {"schema", "orvek.relay.network.membership.v2"},
      {"config", activeNetworkConfig(app, ctx)},
      {"ledger_membership", ledgerMembershipSnapshot(app, ctx)},
      {"peer_ledger_state", ledgerPeerStateSnapshot(app, ctx, ledgerFallbackActiveRelays(app, ctx))},
      {"membership_history", networkMembershipRows(app, ctx, 20)},
  });
  Json registry = networkRegistryMembershipSnapshot(app, ctx, payload);
  // The registry's fields are merged at the top level and last, so a registry key with the same
  // name as one set above replaces it.
  for (auto& [k, v] : registry.as_object()) out[k] = v;
  frame::writeJSON(w, 200, out, start);
}

// An absent query parameter and one made of spaces both reach the policy as an empty string, so it
// has one form of "not given" to deal with.
void handleNetworkFinalityPolicy(frame::App& app, ResponseWriter& w, Request& req, frame::Instant start) {
  auto ctx = handlerContext(1000ms);
  std::string wallet(frame::trimSpace(req.query_value("wallet_id").value_or("")));
  std::string amount(frame::trimSpace(req.query_value("amount").value_or("")));
  frame::writeJSON(w, 200,
                   Json::obj({{"ok", true},
                              {"schema", "orvek.relay.network.finality_policy.v1"},
                              {"policy", adaptiveFinalityPolicy(app, ctx, wallet, amount)}}),
                   start);
}

// Chooses by the path of the route row, which for the diff endpoint is the pattern with "*" and
// not the requested URL. Returns false for an unknown path with no response written, so a caller
// can still answer it.
bool handleNetworkProtocolRoute(frame::App& app, ResponseWriter& w, Request& req, const Json& payload,
                                frame::Instant start, const frame::RouteSpec& row) {
  std::string_view path = row.Path;
  if (path == "/network/config") {
    handleNetworkConfig(app, w, req, start);
  } else if (path == "/network/config/history") {
    handleNetworkConfigHistory(app, w, start);
  } else if (path == "/network/config/diff/*") {
    handleNetworkConfigDiff(app, w, req, start);
  } else if (path == "/network/config/propose") {
    handleNetworkConfigPropose(app, w, req, payload, start);
  } else if (path == "/network/config/vote") {
    handleNetworkConfigVote(app, w, req, payload, start);
  } else if (path == "/network/config/activate") {
    handleNetworkConfigActivate(app, w, req, payload, start);
  } else if (path == "/network/membership") {
    handleNetworkMembership(app, w, payload, start);
  } else if (path == "/network/finality-policy") {
    handleNetworkFinalityPolicy(app, w, req, start);
  } else {
    return false;
  }
  return true;
}

// The list must agree with the paths compared in handleNetworkProtocolRoute. The lambda ignores
// the returned bool, so a path registered here but unknown there would get no response. Capturing
// the string_view by value is enough, because it points at string literals that live as long as
// the program.
void registerNetworkConfigHandlers(frame::HandlerTable& table) {
  for (std::string_view path : {"/network/config", "/network/config/history", "/network/config/diff/*",
                                "/network/config/propose", "/network/config/vote", "/network/config/activate",
                                "/network/membership", "/network/finality-policy"}) {
    table.set(path, [path](frame::App& app, ResponseWriter& w, Request& req, const Json& payload,
                           frame::Instant start, const frame::RouteSpec& row) {
      // The dispatcher hands the matched row; a bare row (tests, batch) names the path registered.
      frame::RouteSpec r = row;
      if (r.Path.empty()) r.Path = path;
      handleNetworkProtocolRoute(app, w, req, payload, start, r);
    });
  }
}

}  // namespace meshd::chain
