/*
 * Accepts signed heartbeats from relay, storage and service nodes and lists the stored ones. An
 * accepted heartbeat passes through a fixed chain: the payload becomes a record with a hash, the
 * registry supplies the node and its key, the signature is checked against the hash, and the
 * record is then queued for the flush worker or written directly. The list cache is dropped after
 * that, and a node that is still syncing may be activated. Errors from the chain are shared static
 * objects that are mapped to an HTTP status and a code at the end. The list route answers from the
 * cache when it can and otherwise fills it.
 */
#include "meshd/availability/routes/heartbeats.h"

#include <chrono>
#include <string>

#include "meshd/availability/routes/answers.h"
#include "meshd/availability/routes/heartbeat_cache.h"
#include "meshd/availability/reward_store.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/governance/repository.h"
#include "meshd/ledger/wallet_primary.h"
#include "meshd/registry/lifecycle/lifecycle.h"
#include "platform/crypto/digest.h"
#include "platform/log/log.h"

namespace meshd::availability {

namespace {

namespace chr = std::chrono;
namespace log = platform::log;
using platform::Error;
using platform::ErrorCode;
using platform::Result;

// The registry lookup, the check, the write and a readiness probe of the node.
constexpr auto kAcceptDeadline = chr::seconds(15);
constexpr auto kListDeadline = chr::seconds(5);

// Picks the shared error whose message equals the given text. The texts here and at the call sites
// must match exactly, since an unknown one falls through to the ids error.
const Error& invalidError(std::string_view message) {
  static const Error ids(ErrorCode::InvalidArgument, "node_id and node_type are required");
  static const Error status(ErrorCode::InvalidArgument, "status must be ok, degraded, down or invalid");
  static const Error source(ErrorCode::InvalidArgument, "source must be self_report, probe or dev_bypass");
  static const Error window(ErrorCode::InvalidArgument, "reported_at is outside accepted window");
  for (const Error* e : {&ids, &status, &source, &window}) {
    if (e->own_message() == message) return *e;
  }
  return ids;
}

// A text or an exact number as its text, trimmed; anything else is absent.
std::string docText(const Json& dict, std::string_view key) {
  const Json& v = frame::member(dict, key);
  if (v.is_string()) return std::string(frame::trimSpace(v.as_string()));
  if (v.is_number_text()) return std::string(frame::trimSpace(v.as_number_text()));
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_uint()) return std::to_string(v.as_uint());
  return {};
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed)
    if (v == a) return true;
  return false;
}

int64_t unixNow() {
  return chr::duration_cast<chr::seconds>(chr::system_clock::now().time_since_epoch()).count();
}

Json errorBody(std::string_view code, std::string_view message) {
  return Json::obj({{"error", Json::obj({{"code", code}, {"message", message}})}});
}

HeartbeatAnswer refused(int status, std::string_view code, std::string_view message) {
  return {status, errorBody(code, message)};
}

// The values are given by position, so their order must follow the fields of
// registry::NodeHeartbeat.
registry::NodeHeartbeat lifecycleHeartbeat(const NodeHeartbeat& h) {
  return {h.HeartbeatID, h.NodeID, h.NodeType, h.ObservedAt, h.Status, h.SignatureStatus, h.Metadata};
}

// Refuses a heartbeat id that names another node's row, pending or stored,
// before the heartbeat is taken for a later write.
Result<bool> idOfAnotherNode(frame::App& app, const platform::Context& ctx, AvailabilityRewardStore& store,
                             const NodeHeartbeat& h) {
  // The pending set is asked first, as a heartbeat waiting there may have no row yet. A pending
  // entry of the same node does not settle the matter, and the store is still asked.
  if (auto pending = pendingHeartbeatNode(app, h.HeartbeatID); pending && *pending != h.NodeID) return true;
  auto owner = store.HeartbeatOwner(ctx, h.HeartbeatID);
  if (!owner) return std::unexpected(std::move(owner.error()));
  // An id without an owner is free, and a node may send its own id again: if node A owns "hb-1", a
  // heartbeat from A gives false and one from B gives true.
  return owner->has_value() && **owner != h.NodeID;
}

}  // namespace

// This and the four functions below each return one static object, which the callers pass to
// platform::wraps to tell the cases apart.
const Error& heartbeatSignatureRequiredError() {
  static const Error e(ErrorCode::InvalidArgument, "availability heartbeat signature is required");
  return e;
}
const Error& heartbeatSignatureInvalidError() {
  static const Error e(ErrorCode::InvalidArgument, "availability heartbeat signature is invalid");
  return e;
}
const Error& heartbeatVerifierError() {
  static const Error e(ErrorCode::Unavailable, "availability signature verifier is unavailable");
  return e;
}
const Error& heartbeatNodeNotFoundError() {
  static const Error e(ErrorCode::NotFound, "availability node not found");
  return e;
}
const Error& heartbeatNodeInactiveError() {
  static const Error e(ErrorCode::Conflict, "availability node is not active");
  return e;
}

HeartbeatVerifier appHeartbeatVerifier(frame::App& app) {
  // The app is captured by reference, so the verifier must not outlive it.
  return [&app](const platform::Context& ctx, std::span<const traffic::mldsaVerifyItem> items) {
    return traffic::verifyMLDSA65Batch(app, ctx, items);
  };
}

// Turns a payload into a record and stops at the first rule it breaks. The result is still
// unproven: the registry and the signature are checked by later steps. The caller passes the time
// in, so the window check and ObservedAt use the same second.
Result<NodeHeartbeat> heartbeatFromPayload(const Json& payload, int64_t now, bool devMode) {
  NodeHeartbeat h;
  h.NodeID = docText(payload, "node_id");
  h.NodeType = frame::asciiLower(docText(payload, "node_type"));
  if (h.NodeID.empty() || !oneOf(h.NodeType, {"relay", "storage", "service"}))
    return std::unexpected(invalidError("node_id and node_type are required"));
  h.Status = frame::asciiLower(docText(payload, "status"));
  if (h.Status.empty()) h.Status = "ok";
  if (!oneOf(h.Status, {"ok", "degraded", "down", "invalid"}))
    return std::unexpected(invalidError("status must be ok, degraded, down or invalid"));
  h.Source = frame::asciiLower(docText(payload, "source"));
  if (h.Source.empty()) h.Source = "self_report";
  if (!oneOf(h.Source, {"self_report", "probe", "dev_bypass"}))
    return std::unexpected(invalidError("source must be self_report, probe or dev_bypass"));
  // The current time is the fallback here, and a heartbeat that falls back to it is inside the
  // window by definition.
  h.ReportedAt = frame::int64FromAny(frame::member(payload, "reported_at"), now);
  // Accepts one day back and five minutes ahead, both ends included. With now at 1000000, the
  // range is 913600 to 1000300.
  if (h.ReportedAt < now - 86400 || h.ReportedAt > now + 300)
    return std::unexpected(invalidError("reported_at is outside accepted window"));
  h.Signature = docText(payload, "signature");
  // The given source was validated above even in dev mode, so a wrong one is still refused before
  // it is overwritten here.
  if (devMode) {
    h.Source = "dev_bypass";
    h.SignatureStatus = "dev_bypassed";
  } else {
    if (h.Signature.empty()) return std::unexpected(heartbeatSignatureRequiredError());
    // A provisional mark; acceptNodeHeartbeat replaces it once the signature has been checked.
    h.SignatureStatus = "signature_unverified";
  }
  // The document without its signature, copied member by member: the
  // signature is the largest member and is not hashed.
  Json unsigned_ = Json::object();
  if (payload.is_object()) {
    // The members are copied in the order they are iterated, so the end is the fitting hint for an
    // ordered map and spares a search per key.
    auto& members = unsigned_.as_object();
    for (const auto& [k, v] : payload.as_object())
      if (k != "signature") members.emplace_hint(members.end(), k, v);
  }
  // This hash is the digest the signature is verified against. Changing which members go in, or
  // their canonical form, would make the signatures of existing nodes fail.
  auto hash = frame::canonicalHash(unsigned_);
  if (!hash) return std::unexpected(Error(ErrorCode::InvalidArgument, hash.error().message()));
  h.RawPayloadHash = std::move(*hash);
  const Json& metadata = frame::member(payload, "metadata");
  h.Metadata = metadata.is_object() ? frame::cloneMap(metadata) : Json::object();
  // The top-level latency comes first, then the one in the metadata, then 0.
  h.LatencyMS = frame::intFromAny(frame::member(payload, "latency_ms"),
                                  frame::intFromAny(frame::member(h.Metadata, "latency_ms"), 0));
  h.HeartbeatID = docText(payload, "heartbeat_id");
  // An id derived from the content makes a resend of the same document land on the same id, and so
  // replace its entry and not add another. It is "hb-" and the first 24 characters of the hash. A
  // changed signature alone does not alter it, as the signature is not hashed.
  if (h.HeartbeatID.empty()) h.HeartbeatID = "hb-" + h.RawPayloadHash.substr(0, 24);
  // A top-level member wins over the same key in the metadata; an absent or blank one falls back
  // to it.
  auto withMetadata = [&](std::string_view key) {
    std::string v = docText(payload, key);
    return v.empty() ? docText(h.Metadata, key) : v;
  };
  h.OwnerWalletID = withMetadata("owner_wallet_id");
  h.ProtocolVersion = withMetadata("protocol_version");
  h.CryptoProfile = withMetadata("crypto_profile");
  h.BaseURL = withMetadata("base_url");
  h.NodeWalletID = docText(payload, "node_wallet_id");
  h.SignatureAlgorithm = docText(payload, "signature_algorithm");
  // This is the receiving side's clock, kept apart from ReportedAt, which is the time the node
  // claims.
  h.ObservedAt = now;
  return h;
}

// Finds the registered node and checks that its status allows heartbeats. Services are kept apart
// from nodes in the registry, so a service is copied into a node record and the later steps need
// not tell them apart.
Result<registry::NetworkNodeRecord> heartbeatNode(frame::App& app, const platform::Context& ctx,
                                                  const NodeHeartbeat& h) {
  auto reg = registry::networkRegistryStore(app);
  // No registry store gives the same error as a failed lookup, so the caller answers 404 for both.
  if (!reg) return std::unexpected(heartbeatNodeNotFoundError());
  if (h.NodeType == "service") {
    auto svc = reg->GetService(ctx, h.NodeID);
    if (!svc) return std::unexpected(heartbeatNodeNotFoundError());
    if (svc->Status != "active") return std::unexpected(heartbeatNodeInactiveError());
    registry::NetworkNodeRecord rec;
    rec.NodeID = svc->ServiceID;
    rec.NodeType = "service";
    rec.NodeWalletID = svc->ServiceWalletID;
    rec.Status = svc->Status;
    // A service signs with the key it registered, as a node does.
    rec.SignPubkey = svc->SignPubkey;
    return rec;
  }
  auto node = reg->GetNode(ctx, h.NodeID);
  if (!node) return std::unexpected(heartbeatNodeNotFoundError());
  // Syncing must be let through, because a heartbeat is what prompts the activation of such a
  // node. A service has no such states here and must be active.
  if (!oneOf(node->Status, {"active", "syncing", "draining"})) return std::unexpected(heartbeatNodeInactiveError());
  return std::move(*node);
}

// Checks the signature over the payload hash with the key from the registry, not with a key from
// the payload. An empty result means the heartbeat may go on.
platform::Status verifyHeartbeatSignature(const platform::Context& ctx, const NodeHeartbeat& h,
                                          const registry::NetworkNodeRecord& node, const HeartbeatVerifier& verify,
                                          bool devMode) {
  if (devMode) return {};
  auto key = traffic::decodeMLDSATransport(node.SignPubkey);
  auto signature = traffic::decodeMLDSATransport(h.Signature);
  auto digest = platform::crypto::hexDecode(h.RawPayloadHash);
  // A part that does not decode is answered as an invalid signature, without calling the verifier.
  if (!key || !signature || !digest) return std::unexpected(heartbeatSignatureInvalidError());
  const traffic::mldsaVerifyItem item{std::move(*digest), std::move(*signature), std::move(*key)};
  auto verdicts = verify(ctx, std::span<const traffic::mldsaVerifyItem>(&item, 1));
  // A verifier that fails has given no verdict, so this becomes a 503 and not a 403 that would
  // blame the node's signature.
  if (!verdicts) {
    log::warn("availability heartbeat verifier failed", {{"node_id", h.NodeID}, {"error", verdicts.error().message()}});
    return std::unexpected(heartbeatVerifierError());
  }
  // One item was sent, so exactly one true verdict is required; an empty or longer answer is
  // refused.
  if (verdicts->size() != 1 || !verdicts->front()) return std::unexpected(heartbeatSignatureInvalidError());
  return {};
}

std::pair<int, std::string_view> heartbeatErrorStatus(const Error& err) {
  if (platform::wraps(err, heartbeatSignatureRequiredError())) return {403, "AVAILABILITY_SIGNATURE_REQUIRED"};
  if (platform::wraps(err, heartbeatSignatureInvalidError())) return {403, "AVAILABILITY_SIGNATURE_INVALID"};
  if (platform::wraps(err, heartbeatVerifierError())) return {503, "AVAILABILITY_SIGNATURE_VERIFIER_UNAVAILABLE"};
  // Errors from the payload rules and from hashing end up here.
  return {400, "AVAILABILITY_HEARTBEAT_INVALID"};
}

// These codes go into the body of an accepted heartbeat as activation_error_code; they do not turn
// it into a refusal.
std::string_view nodeActivationErrorCode(const Error& err) {
  if (registry::isRegistryError(err, registry::kErrNodeReadinessIncomplete)) return "NODE_READINESS_INCOMPLETE";
  if (registry::isRegistryError(err, registry::kErrNetworkRegistryUnavailable) ||
      registry::isRegistryError(err, governance::kErrGovernanceStoreUnavailable))
    return "NODE_ACTIVATION_STORE_UNAVAILABLE";
  if (registry::isRegistryError(err, registry::kErrNetworkNodeStatusConflict)) return "NODE_ACTIVATION_STATUS_CONFLICT";
  return "NODE_ACTIVATION_FAILED";
}

// Runs the whole accept chain and returns the status and body without writing a response. The
// verifier is a parameter, so a caller can supply its own. Nothing is queued or stored before the
// node and the signature have passed.
HeartbeatAnswer acceptNodeHeartbeat(frame::App& app, const platform::Context& ctx, const Json& payload,
                                    const HeartbeatVerifier& verify) {
  // Off unless configured, and checked before the store or the payload is touched.
  if (!frame::envBool("RELAY_AVAILABILITY_MUTATIONS_ENABLED", false))
    return refused(403, "AVAILABILITY_MUTATIONS_DISABLED", "availability mutations are disabled");
  auto store = availabilityStore(app);
  if (!store) return refused(503, "AVAILABILITY_STORE_UNAVAILABLE", "availability store unavailable");
  const bool devMode = frame::envBool("RELAY_AVAILABILITY_DEV_MODE", false);

  auto hb = heartbeatFromPayload(payload, unixNow(), devMode);
  if (!hb) {
    auto [status, code] = heartbeatErrorStatus(hb.error());
    return refused(status, code, hb.error().own_message());
  }
  auto node = heartbeatNode(app, ctx, *hb);
  if (!node) {
    if (platform::wraps(node.error(), heartbeatNodeNotFoundError()))
      return refused(404, "AVAILABILITY_NODE_NOT_FOUND", heartbeatNodeNotFoundError().own_message());
    return refused(403, "AVAILABILITY_NODE_INACTIVE", heartbeatNodeInactiveError().own_message());
  }
  if (auto st = verifyHeartbeatSignature(ctx, *hb, *node, verify, devMode); !st) {
    auto [status, code] = heartbeatErrorStatus(st.error());
    return refused(status, code, st.error().own_message());
  }
  // Set before the record is queued or written, so the stored row carries the outcome of the
  // check.
  hb->SignatureStatus = devMode ? "dev_bypassed" : "verified";
  // A wallet id in the payload is kept; the registered one fills the gap.
  if (hb->NodeWalletID.empty()) hb->NodeWalletID = node->NodeWalletID;

  bool queued = false;
  if (heartbeatsAsyncFlushEnabled()) {
    // A queued heartbeat is answered 202 before its row is written, so an id conflict has to be
    // found now. On the direct path the write itself reports it.
    auto taken = idOfAnotherNode(app, ctx, *store, *hb);
    if (!taken) return refused(500, "AVAILABILITY_HEARTBEAT_WRITE_FAILED", taken.error().message());
    if (*taken)
      return refused(409, "AVAILABILITY_HEARTBEAT_ID_CONFLICT", heartbeatIDConflictError().own_message());
    queued = enqueueHeartbeatFlush(app, *hb);
  }
  // Reached with the flush switched off, and also when the enqueue was declined, for example after
  // the worker has closed the set.
  if (!queued) {
    auto written = store->UpsertHeartbeat(ctx, *hb);
    if (!written && isHeartbeatIDConflict(written.error()))
      return refused(409, "AVAILABILITY_HEARTBEAT_ID_CONFLICT", heartbeatIDConflictError().own_message());
    if (!written) return refused(500, "AVAILABILITY_HEARTBEAT_WRITE_FAILED", written.error().message());
  }
  // Comes after the write: a list request served between an earlier invalidation and the write
  // would cache an answer without this heartbeat.
  invalidateHeartbeatsCache(app);

  std::string nodeStatus = node->Status;
  std::string activation = "not_applicable";
  std::string activationCode;
  // A node in another state keeps "not_applicable" and its registered status in the answer.
  if (node->Status == "syncing") {
    activation = "waiting_readiness";
    auto reg = registry::networkRegistryStore(app);
    const ledger::walletTransferPrimaryRecord primary = ledger::walletTransferPrimaryState(app, ctx);
    // The activation is left to another host when the primary is both remote and shared. In the
    // other cases this host tries it.
    if (!primary.IsLocal && ledger::walletTransferPrimaryShared(primary)) {
      // The status move is a chain entry and only the governance primary
      // appends those: a node heartbeats every relay, so the primary's copy of
      // this heartbeat activates it there, once.
      activationCode = "NODE_ACTIVATION_ON_PRIMARY";
    } else if (!reg) {
      log::warn("syncing network node activation store is unavailable",
                {{"node_id", hb->NodeID}, {"node_type", hb->NodeType}});
      activationCode = "NODE_ACTIVATION_STORE_UNAVAILABLE";
    } else if (auto activated = registry::activateSyncingNode(app, ctx, *reg, *node, lifecycleHeartbeat(*hb))) {
      activation = "activated";
      nodeStatus = activated->Status;
    } else {
      // The heartbeat is already queued or stored, so a failed activation is reported beside the
      // 202 and the node stays "waiting_readiness". While it is still syncing, its next heartbeat
      // tries again.
      activationCode = std::string(nodeActivationErrorCode(activated.error()));
      log::warn("syncing network node activation failed", {{"node_id", hb->NodeID},
                                                           {"node_type", hb->NodeType},
                                                           {"code", activationCode},
                                                           {"error", activated.error().message()}});
    }
  }
  Json body = Json::obj({{"status", "accepted"},
                         {"heartbeat", heartbeatJSON(*hb)},
                         {"source", availabilitySource(app)},
                         {"node_status", nodeStatus},
                         {"activation_status", activation}});
  if (!activationCode.empty()) body["activation_error_code"] = activationCode;
  return {202, std::move(body)};
}

void handleNetworkNodeHeartbeat(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                                frame::Instant start) {
  HeartbeatAnswer a =
      acceptNodeHeartbeat(app, platform::Context().with_timeout(kAcceptDeadline), payload, appHeartbeatVerifier(app));
  // Accepted answers and refusals go out through different writers, so a change to the format of
  // one does not reach the other.
  if (a.Status == 202) {
    frame::writeLegacyCompatibleJSON(w, a.Status, a.Body, start);
  } else {
    frame::writeJSON(w, a.Status, a.Body, start);
  }
}

void handleNetworkNodeHeartbeats(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                                 frame::Instant start) {
  auto store = availabilityStore(app);
  if (!store) return writeAvailabilityListUnavailable(w, "heartbeats", start);
  // The node type is lowercased as it is when a heartbeat is accepted, so "Relay" finds rows
  // stored as "relay" and shares their cache entry.
  AvailabilityListFilter filter{docText(payload, "node_id"), frame::asciiLower(docText(payload, "node_type")),
                                docText(payload, "day"), frame::intFromAny(frame::member(payload, "limit"), 100)};
  // Part of the cache key as well as of the output, so an answer with signatures is not served to
  // a request that did not ask for them.
  const bool includeSignature = frame::relayBoolFromAny(frame::member(payload, "include_signature"));
  const std::string key =
      heartbeatsCacheKey(filter.NodeID, filter.NodeType, filter.Day, filter.Limit, includeSignature);
  if (auto cached = cachedHeartbeats(app, key)) {
    w.headers().set("X-Relay-Cache", "heartbeats-hit");
    frame::writeLegacyCompatibleJSON(w, 200, *cached, start);
    return;
  }
  auto listed = store->ListHeartbeats(platform::Context().with_timeout(kListDeadline), filter);
  // A failed read returns before anything is cached, so the next request asks the store again.
  if (!listed) return writeAvailabilityListUnavailable(w, "heartbeats", start);
  Json records = Json::array();
  for (const auto& h : *listed) records.push_back(heartbeatJSON(h, includeSignature));
  // Used for both count and total, so total is the number of records in this answer and not the
  // number of matching rows in the store.
  const auto count = static_cast<int64_t>(listed->size());
  Json body = Json::obj({{"status", "ok"},
                         {"source", availabilitySource(app)},
                         {"heartbeats", std::move(records)},
                         {"count", count},
                         {"pagination", Json::obj({{"limit", boundedLimit(filter.Limit)}, {"total", count}})}});
  // Stored before the response is written, so later requests with the same key can use it until it
  // expires or a heartbeat is accepted.
  storeHeartbeats(app, key, body);
  w.headers().set("X-Relay-Cache", "heartbeats-miss");
  frame::writeLegacyCompatibleJSON(w, 200, body, start);
}

}  // namespace meshd::availability
