/*
 * Moves registered nodes between statuses and gathers the proofs such moves rest on. A move first
 * appends an entry to the system chain and then updates the node row with that entry's hash.
 * Activation and draining collect evidence by fetching readiness answers from the nodes' own base
 * URLs, and status reports are checked against the node's ML-DSA-65 key. Heartbeats feed a
 * separate, read-only path: listings combine them with the stored status into an operational
 * status, while the registry snapshot hashes stored fields only.
 */
#include "meshd/registry/lifecycle/node_lifecycle.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <span>

#include "meshd/chain/settings.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/registry/lifecycle/mutation.h"
#include "meshd/registry/lifecycle/target_fetch.h"
#include "meshd/traffic/mldsa_verify.h"
#include "platform/crypto/digest.h"
#include "platform/json/reader.h"
#include "platform/log/log.h"

namespace meshd::registry {

using platform::ErrorCode;
using platform::Result;
using platform::Status;
using Json = platform::json::Json;

namespace {

// Applies to each request, not to each node: a storage node is asked twice and may take up to 10
// seconds.
constexpr auto kReadinessRequestLimit = std::chrono::seconds(5);
// One drain proof probes up to 500 nodes; together they get this long.
constexpr auto kDrainProofLimit = std::chrono::seconds(20);
// 64 KiB, or 65536 bytes, for one readiness answer.
constexpr std::uint64_t kReadinessBodyLimit = 64 * 1024;
// In seconds, so 15 minutes. Stands in when the chain settings are unreadable or hold no positive
// value.
constexpr int64_t kDefaultHeartbeatMaxAge = 900;
// Equal to the cap inside listRecentNodeHeartbeats, so raising it here alone would change nothing.
constexpr int64_t kDecorationHeartbeats = 500;

// Shared by the code that builds the error and by isInvalidNodeStatusTransition, which recognises
// the error by this text.
constexpr std::string_view kInvalidTransitionPrefix = "invalid node status transition ";
// The four moves form a closed cycle. "pending" and "removed" appear in none of them, so
// transitionNetworkNodeStatus can neither start a pending node nor remove one.
constexpr std::string_view kOperationalTransitions[] = {"syncing->active", "active->draining",
                                                        "draining->offline", "offline->syncing"};
constexpr std::string_view kReadinessKeys[] = {"status",
                                               "ok",
                                               "ready",
                                               "cluster_ready",
                                               "serving_ready",
                                               "sync_ready",
                                               "replication_ready",
                                               "snapshot_consistent"};

// One error stands for every kind of missing readiness; the cause of a failed fetch goes to the
// log instead.
std::unexpected<platform::Error> readinessIncomplete() {
  return platform::fail(ErrorCode::Conflict, std::string(kErrNodeReadinessIncomplete));
}

std::unexpected<platform::Error> signatureInvalid() {
  return platform::fail(ErrorCode::InvalidArgument, std::string(kErrRegistryOwnerSignatureInvalid));
}

using frame::unixNow;

std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool flagTrue(const Json& v) {
  return frame::relayBoolFromAny(v);
}

// Explicitly false: the boolean false or one of the standard false spellings.
bool flagExplicitlyFalse(const Json& v) {
  if (v.is_bool()) return !v.as_bool();
  // A value that is neither a boolean nor a string, such as the number 0, does not count as
  // explicitly false, and neither does an unlisted spelling such as "fAlse".
  if (!v.is_string()) return false;
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto f : kFalse) {
    if (v.as_string() == f) return true;
  }
  return false;
}

// The eight readiness keys of an answer whose values are booleans or texts.
Json readinessSubset(const Json& answer) {
  // Numbers, nested values and unknown keys are dropped, so a node's answer cannot put arbitrary
  // content into the evidence written to the chain.
  Json out = Json::object();
  for (std::string_view key : kReadinessKeys) {
    const Json* v = answer.find(key);
    if (v && (v->is_bool() || v->is_string())) out[key] = *v;
  }
  return out;
}

// Appends the status entry, then moves the row from node.Status to target.
Result<NetworkNodeRecord> recordStatusMove(frame::App& app, const platform::Context& ctx,
                                           NetworkRegistryStore& store, const NetworkNodeRecord& node,
                                           std::string_view target, std::string_view reason, Json evidence,
                                           std::string_view signer, int64_t at) {
  Json payload = Json::obj({{"node_id", node.NodeID},
                            {"node_type", node.NodeType},
                            {"from_status", node.Status},
                            {"to_status", target},
                            {"reason", frame::trimSpace(reason)},
                            {"evidence", std::move(evidence)}});
  // The entry comes first because the row update needs its hash. When the append fails, the row is
  // left as it was.
  auto entry = appendNetworkRegistryEntry(app, ctx, "NODE_STATUS_CHANGED", payload, at, signer);
  if (!entry) return platform::fail(std::move(entry.error()));
  if (auto st = store.UpdateNodeStatus(ctx, node.NodeID, node.Status, target, entry->EntryHash, at); !st)
    return platform::fail(std::move(st.error()));
  // The result is a copy of the caller's record with the three changed fields, not a fresh read
  // from the store.
  NetworkNodeRecord out = node;
  out.Status = std::string(target);
  out.SystemEntryHash = entry->EntryHash;
  out.UpdatedAt = at;
  return out;
}

// A dictionary copy: an object as it is, a record's fields as an object,
// anything else as an empty object.
Json evidenceCopy(const Json& v) {
  if (v.is_object()) return v;
  Json out = Json::object();
  if (v.is_record()) {
    for (const auto& [key, value] : v.as_record().fields) out[key] = value;
  }
  return out;
}

}  // namespace

// Both tests are needed: an invalid owner signature is also InvalidArgument, and only the prefix
// tells the two apart.
bool isInvalidNodeStatusTransition(const platform::Error& err) {
  return err.code() == ErrorCode::InvalidArgument && err.message().starts_with(kInvalidTransitionPrefix);
}

// Asking for the status the node already has succeeds without a chain entry, a row update or a new
// UpdatedAt, so a repeated request does no harm. Other moves must be in kOperationalTransitions.
// From "syncing" to "draining" the pair is "syncing->draining", which is not listed, and the call
// fails before anything is written.
Result<NetworkNodeRecord> transitionNetworkNodeStatus(frame::App& app, const platform::Context& ctx,
                                                      NetworkRegistryStore& store,
                                                      const NetworkNodeRecord& node,
                                                      std::string_view targetStatus, std::string_view reason,
                                                      const Json& evidence, std::string_view signerWalletID,
                                                      int64_t at) {
  if (node.Status == targetStatus) return node;
  const std::string pair = node.Status + "->" + std::string(targetStatus);
  bool allowed = false;
  for (std::string_view t : kOperationalTransitions) allowed = allowed || pair == t;
  if (!allowed) {
    return platform::fail(ErrorCode::InvalidArgument,
                          fmt::format("{}{} -> {}", kInvalidTransitionPrefix, node.Status, targetStatus));
  }
  return recordStatusMove(app, ctx, store, node, targetStatus, reason, evidenceCopy(evidence), signerWalletID,
                          at);
}

// The only way here to "removed", and only from "offline": an active node has to pass through
// draining first. Removing a removed node returns it unchanged. The refusal is a Conflict, so
// isInvalidNodeStatusTransition does not match it. The trimmed vote ID is the whole evidence of
// the entry.
Result<NetworkNodeRecord> removeOfflineNetworkNode(frame::App& app, const platform::Context& ctx,
                                                   NetworkRegistryStore& store, const NetworkNodeRecord& node,
                                                   std::string_view reason, std::string_view voteID,
                                                   std::string_view signerWalletID, int64_t at) {
  if (node.Status == "removed") return node;
  if (node.Status != "offline") {
    return platform::fail(ErrorCode::Conflict,
                          fmt::format("invalid governance node removal from status {}", node.Status));
  }
  return recordStatusMove(app, ctx, store, node, "removed", reason,
                          Json::obj({{"vote_id", frame::trimSpace(voteID)}}), signerWalletID, at);
}

// A node that is not syncing is returned unchanged, which lets a caller pass any node on a
// heartbeat. The heartbeat is judged before the probe, so a degraded one costs no network request.
// Heartbeat and node IDs are not compared here; the caller has to pair them. The move is signed
// for by the node's own wallet ID, and its evidence holds both the heartbeat ID and the probe
// result.
Result<NetworkNodeRecord> activateSyncingNode(frame::App& app, const platform::Context& ctx,
                                              NetworkRegistryStore& store, const NetworkNodeRecord& node,
                                              const NodeHeartbeat& heartbeat) {
  if (node.Status != "syncing") return node;
  if (effectiveHeartbeatStatus(heartbeat) != "ok") return readinessIncomplete();
  auto readiness = probeNodeReadiness(app, ctx, node);
  if (!readiness) return platform::fail(std::move(readiness.error()));
  return transitionNetworkNodeStatus(
      app, ctx, store, node, "active", "readiness_verified",
      Json::obj({{"heartbeat_id", heartbeat.HeartbeatID}, {"readiness", std::move(*readiness)}}),
      node.NodeWalletID, unixNow());
}

// Either flag is enough: an answer with "ok" true passes even when "ready" is missing.
bool readinessTrue(const Json& answer) {
  return flagTrue(frame::member(answer, "ready")) || flagTrue(frame::member(answer, "ok"));
}

// An explicit false for snapshot_consistent outweighs the other flags: "sync_ready" true with
// "snapshot_consistent" "false" is not ready. An answer without that key is judged by the other
// flags alone.
bool syncReadinessTrue(const Json& answer) {
  if (flagExplicitlyFalse(frame::member(answer, "snapshot_consistent"))) return false;
  return readinessTrue(answer) || flagTrue(frame::member(answer, "sync_ready"));
}

Result<Json> fetchNodeReadiness(frame::App&, const platform::Context& ctx, std::string_view url) {
  // The deadline is taken afresh for each request, so a slow first probe does not shorten the next
  // one's own 5 seconds; ctx may still set a tighter limit over all of them.
  auto res = fetchRegistryTarget(
      ctx, std::string(url), std::chrono::steady_clock::now() + kReadinessRequestLimit, kReadinessBodyLimit);
  if (!res) return platform::fail(std::move(res.error()));
  // Tested before parsing, so a JSON body sent with an error status such as 503 is not read as
  // readiness.
  if (res->status < 200 || res->status > 299) {
    return platform::fail(ErrorCode::Unavailable,
                          fmt::format("readiness endpoint returned HTTP {}", res->status));
  }
  auto parsed = platform::json::parse(res->body);
  if (!parsed) return platform::fail(std::move(parsed.error()));
  if (!parsed->is_object())
    return platform::fail(ErrorCode::InvalidArgument, "readiness answer is not an object");
  return std::move(*parsed);
}

// Asks the node at /readyz and, for storage nodes, also at /sync/readyz; the first failure ends
// the probe. Success returns the kept flags under "serving" and, for storage, "sync", in the form
// the callers put into their evidence.
Result<Json> probeNodeReadiness(frame::App& app, const platform::Context& ctx,
                                const NetworkNodeRecord& node) {
  const std::string base = withoutTrailingSlashes(node.BaseURL);
  auto probe = [&](std::string_view path, bool (*ready)(const Json&)) -> Result<Json> {
    auto answer = fetchNodeReadiness(app, ctx, base + std::string(path));
    if (!answer) {
      // The caller sees only the general readiness error, so this log line is where the actual
      // fetch or parse error remains visible.
      platform::log::warn(
          "node readiness probe failed",
          {{"node_id", node.NodeID}, {"path", std::string(path)}, {"error", answer.error().message()}});
      return readinessIncomplete();
    }
    if (!ready(*answer)) return readinessIncomplete();
    return readinessSubset(*answer);
  };
  auto serving = probe("/readyz", readinessTrue);
  if (!serving) return platform::fail(std::move(serving.error()));
  Json record = Json::obj({{"serving", std::move(*serving)}});
  if (node.NodeType == "storage") {
    auto sync = probe("/sync/readyz", syncReadinessTrue);
    if (!sync) return platform::fail(std::move(sync.error()));
    record["sync"] = std::move(*sync);
  }
  return record;
}

// The signature is removed from a copy of the report, since it cannot cover itself, and the
// caller's report stays whole. Method and path are hashed along with it, which ties a signature to
// one endpoint. " POST " and "post" give the same hash, while the path is used exactly as passed,
// so signer and verifier must agree on its form.
Result<std::string> nodeStatusReportSigningHash(std::string_view method, std::string_view path,
                                                const Json& report) {
  Json unsigned_ = evidenceCopy(report);
  unsigned_.as_object().erase("signature");
  return frame::canonicalHash(Json::obj({{"method", frame::asciiLower(frame::trimSpace(method))},
                                         {"path", path},
                                         {"report", std::move(unsigned_)}}));
}

Status verifyNodeStatusSignature(frame::App& app, const platform::Context& ctx, std::string_view method,
                                 std::string_view path, const Json& report, const NetworkNodeRecord& node) {
  // With this switch on, the call succeeds before the signature is even read.
  if (frame::envBool("RELAY_REGISTRY_DEV_MODE", false)) return {};
  const Json& raw = frame::member(report, "signature");
  std::string text;
  if (raw.is_string()) text = raw.as_string();
  if (raw.is_number_text()) text = raw.as_number_text();
  // An absent signature leaves text empty and ends here or at the length test: an ML-DSA-65
  // signature has 3309 bytes, its public key 1952.
  auto signature = traffic::decodeMLDSATransport(frame::trimSpace(text));
  if (!signature || signature->size() != 3309) return signatureInvalid();
  auto key = traffic::decodeMLDSATransport(node.SignPubkey);
  if (!key || key->size() != 1952) return signatureInvalid();
  auto hash = nodeStatusReportSigningHash(method, path, report);
  if (!hash) return signatureInvalid();
  // The signed message is the decoded bytes of the hash, not its hexadecimal text.
  auto message = platform::crypto::hexDecode(*hash);
  if (!message) return signatureInvalid();
  traffic::mldsaVerifyItem item{std::move(*message), std::move(*signature), std::move(*key)};
  auto ok = traffic::verifyMLDSA65Batch(app, ctx, std::span(&item, 1));
  // A verifier that could not run keeps its own error, so callers can tell it from a signature
  // that was checked and refused.
  if (!ok) return platform::fail(std::move(ok.error()));
  if (ok->size() != 1 || !(*ok)[0]) return signatureInvalid();
  return {};
}

// Proves that a node can drain: it must be ready itself, and so must every other active node of
// its type in the list, of which at least one is needed. With three active nodes A, B and C,
// draining A needs all three ready and yields ready_peer_count 2. One unready peer fails the whole
// proof.
Result<Json> drainReplicationReady(frame::App& app, const platform::Context& ctx, NetworkRegistryStore& store,
                                   const NetworkNodeRecord& node) {
  const platform::Context probeCtx = ctx.with_timeout(kDrainProofLimit);
  auto target = probeNodeReadiness(app, probeCtx, node);
  if (!target) return readinessIncomplete();
  // The listing runs under the caller's ctx, so the time limit of the probes does not cut it
  // short.
  auto active =
      store.ListNodes(ctx, RegistryListFilter{.NodeType = node.NodeType, .Status = "active", .Limit = 500});
  if (!active) return platform::fail(std::move(active.error()));
  Json peers = Json::array();
  for (const NetworkNodeRecord& peer : *active) {
    // The target is usually still active and would otherwise count as its own peer.
    if (peer.NodeID == node.NodeID) continue;
    auto readiness = probeNodeReadiness(app, probeCtx, peer);
    if (!readiness) return readinessIncomplete();
    peers.push_back(Json::obj({{"node_id", peer.NodeID}, {"readiness", std::move(*readiness)}}));
  }
  if (peers.size() == 0) return readinessIncomplete();
  // Taken before peers is moved into the result below, after which its size could no longer be
  // relied on.
  const int64_t count = static_cast<int64_t>(peers.size());
  return Json::obj({{"target_readiness", std::move(*target)},
                    {"ready_peers", std::move(peers)},
                    {"ready_peer_count", count}});
}

// Only an "ok" from a storage node is questioned: it holds when all three metadata flags are true,
// and a missing flag makes it "degraded". Any other status, and any status of another node type,
// is passed on as reported.
std::string effectiveHeartbeatStatus(const NodeHeartbeat& heartbeat) {
  if (heartbeat.Status != "ok" || heartbeat.NodeType != "storage") return heartbeat.Status;
  for (std::string_view flag : {"serving_ready", "sync_ready", "replication_ready"}) {
    if (!flagTrue(frame::member(heartbeat.Metadata, flag))) return "degraded";
  }
  return "ok";
}

// Does not fail: an unreadable state and a setting below 1 both give 900. A setting of 300 is used
// as it is; a missing one reads as 0 and so gives 900.
int64_t nodeHeartbeatMaxAgeSeconds(frame::App& app, const platform::Context& ctx) {
  auto state = chain::networkSystemState(app, ctx);
  if (state.error || !state.state) return kDefaultHeartbeatMaxAge;
  const Json& v =
      frame::member(frame::member(state.state->ActiveSettings, "network"), "node_heartbeat_max_age_seconds");
  const int64_t seconds = frame::int64FromAny(v, 0);
  return seconds < 1 ? kDefaultHeartbeatMaxAge : seconds;
}

Result<std::vector<NodeHeartbeat>> listRecentNodeHeartbeats(frame::App& app, const platform::Context& ctx,
                                                            int64_t limit) {
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(ErrorCode::Unavailable, "node heartbeat store unavailable");
  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  // A limit of 0 or less becomes 100, and one above 500 becomes 500. The floor matters because a
  // plain cast to bigint rounds: 10.9 would turn into 11, later than the heartbeat itself.
  // Ordering by heartbeat_id as well keeps the order stable among equal times.
  auto rows =
      conn->query(ctx,
                  "SELECT heartbeat_id, node_id, node_type, floor(extract(epoch FROM observed_at))::bigint,"
                  " status, signature_status, metadata_json::text FROM network_node_heartbeats"
                  " ORDER BY observed_at DESC, heartbeat_id ASC LIMIT $1",
                  {limit <= 0 ? int64_t{100} : std::min<int64_t>(limit, 500)});
  if (!rows) return platform::fail(std::move(rows.error()));
  std::vector<NodeHeartbeat> out;
  out.reserve(rows->size());
  for (auto row : *rows) {
    NodeHeartbeat h;
    auto id = row.get<std::string>(0), nodeID = row.get<std::string>(1), type = row.get<std::string>(2),
         status = row.get<std::string>(4), sig = row.get<std::string>(5), meta = row.get<std::string>(6);
    auto observed = row.get<int64_t>(3);
    // One unreadable column fails the whole listing; no row is skipped silently.
    for (auto* r : {&id, &nodeID, &type, &status, &sig, &meta}) {
      if (!*r) return platform::fail(std::move(r->error()));
    }
    if (!observed) return platform::fail(std::move(observed.error()));
    h.HeartbeatID = std::move(*id);
    h.NodeID = std::move(*nodeID);
    h.NodeType = std::move(*type);
    h.ObservedAt = *observed;
    h.Status = std::move(*status);
    h.SignatureStatus = std::move(*sig);
    // Metadata that is not a JSON object is no error; the field just keeps its initial value, and
    // the heartbeat is still listed.
    if (auto m = platform::json::parse(*meta); m && m->is_object()) h.Metadata = std::move(*m);
    out.push_back(std::move(h));
  }
  return out;
}

// Works on copies and leaves Status alone; only the three heartbeat fields are set. If the
// heartbeats cannot be read, the listing still succeeds, but each active node then shows as
// "offline", because nothing vouches for it.
std::vector<NetworkNodeRecord> decorateNodeOperationalStatus(frame::App& app, const platform::Context& ctx,
                                                             const std::vector<NetworkNodeRecord>& nodes,
                                                             int64_t now) {
  const int64_t maxAge = nodeHeartbeatMaxAgeSeconds(app, ctx);
  std::map<std::string, NodeHeartbeat, std::less<>> latest;
  if (auto heartbeats = listRecentNodeHeartbeats(app, ctx, kDecorationHeartbeats)) {
    for (NodeHeartbeat& h : *heartbeats) {
      auto it = latest.find(h.NodeID);
      // Keeps the newest heartbeat of each node. At equal times the first one read stays, which is
      // the one with the lower heartbeat_id.
      if (it == latest.end() || h.ObservedAt > it->second.ObservedAt) latest[h.NodeID] = std::move(h);
    }
  } else {
    platform::log::debug("node heartbeats unreadable; listing without them",
                         {{"error", heartbeats.error().message()}});
  }
  std::vector<NetworkNodeRecord> out;
  out.reserve(nodes.size());
  for (const NetworkNodeRecord& node : nodes) {
    NetworkNodeRecord n = node;
    n.OperationalStatus = n.Status;
    n.HeartbeatAgeSeconds.reset();
    n.HeartbeatVerified = false;
    auto it = latest.find(n.NodeID);
    const NodeHeartbeat* h = it == latest.end() ? nullptr : &it->second;
    if (h && h->ObservedAt > 0) {
      // A heartbeat stamped ahead of now counts as age 0: now 1000 and ObservedAt 1005 would
      // otherwise give -5.
      n.HeartbeatAgeSeconds = std::max<int64_t>(0, now - h->ObservedAt);
      n.HeartbeatVerified = h->SignatureStatus == "verified";
    }
    if (n.Status == "active") {
      // An active node needs a verified heartbeat that is not too old. With maxAge 900, an age of
      // 900 still passes and 901 shows as "offline". Nodes in other statuses keep their stored
      // status whatever their heartbeat says.
      if (!h || !n.HeartbeatVerified || !n.HeartbeatAgeSeconds || *n.HeartbeatAgeSeconds > maxAge) {
        n.OperationalStatus = "offline";
      } else {
        std::string effective = effectiveHeartbeatStatus(*h);
        n.OperationalStatus = effective == "ok" ? "heartbeat_fresh" : effective;
      }
    }
    out.push_back(std::move(n));
  }
  return out;
}

// Returns a hash of the listed fields and, as revision, the largest UpdatedAt: 100, 250 and 180
// give 250, an empty list gives 0. Elements go in as the caller ordered them, so comparable hashes
// need a steady order. The stored status is used, not the operational one, so ageing heartbeats do
// not change the hash.
std::pair<std::string, int64_t> networkRegistrySnapshot(const std::vector<NetworkNodeRecord>& nodes) {
  Json elements = Json::array();
  int64_t revision = 0;
  for (const NetworkNodeRecord& n : nodes) {
    elements.push_back(Json::obj({{"base_url", n.BaseURL},
                                  {"crypto_profile", n.CryptoProfile},
                                  {"node_id", n.NodeID},
                                  {"node_type", n.NodeType},
                                  {"protocol_version", n.ProtocolVersion},
                                  {"status", n.Status},
                                  {"updated_at", n.UpdatedAt}}));
    revision = std::max(revision, n.UpdatedAt);
  }
  auto hash = frame::canonicalHash(Json::obj({{"nodes", std::move(elements)}}));
  // If hashing fails the first value is an empty string, while the revision is still valid.
  return {hash ? *hash : std::string(), revision};
}

}  // namespace meshd::registry
