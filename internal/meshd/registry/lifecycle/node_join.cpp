/*
 * Turns a join request body into a pending node or service record and, for nodes, carries the join
 * through to the HTTP answer. The handler forwards or guards the request, builds a candidate from
 * the body and the chain's active settings, then looks the candidate's ID up in the store. A known
 * node goes to resumeExistingNodeJoin, which neither settles a fee nor appends a chain entry. An
 * unknown one passes fee settlement, chain entry, node row and challenge in that order, since the
 * entry is built from the settled node and the row keeps the entry's hash.
 */
#include "meshd/registry/lifecycle/node_join.h"

#include <fmt/format.h>

#include <chrono>

#include "meshd/chain/settings.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/registry/lifecycle/forward.h"
#include "meshd/registry/lifecycle/join_fee.h"
#include "meshd/registry/lifecycle/mutation.h"
#include "meshd/registry/records.h"

namespace meshd::registry {

using platform::ErrorCode;
using platform::Result;
using Json = platform::json::Json;

namespace {

std::unexpected<platform::Error> invalid(std::string text) {
  return platform::fail(ErrorCode::InvalidArgument, std::move(text));
}

// A JSON string or number as trimmed text; anything else is empty.
std::string bodyText(const Json& body, std::string_view key) {
  // A missing key and a value of another kind both come back empty, so callers need to test only
  // for emptiness. " ab " gives "ab", 7 gives "7" and true gives "".
  const Json* v = body.find(key);
  if (!v) return "";
  if (v->is_string()) return std::string(frame::trimSpace(v->as_string()));
  if (v->is_number_text()) return std::string(frame::trimSpace(v->as_number_text()));
  if (v->is_int()) return std::to_string(v->as_int());
  if (v->is_uint()) return std::to_string(v->as_uint());
  return "";
}

// Exactly 32 printable ASCII bytes without spaces: 0x21 is the first character after the space,
// 0x7E is the tilde. Reading unsigned char makes a byte such as 0xC3 compare as 195 and fail the
// upper bound, whether or not plain char is signed.
bool isRegistryWalletID(std::string_view s) {
  if (s.size() != 32) return false;
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// An encoded ML-DSA-65 public key has 1952 bytes, so the length is tested on the decoded bytes,
// not on the text. Line breaks are searched for separately, which refuses a key holding CR or LF
// whatever the decoder makes of it.
bool isMLDSA65PublicKey(std::string_view key) {
  auto bytes = frame::decodeBase64URLStrict(key);
  return bytes && bytes->size() == 1952 && key.find_first_of("\r\n") == std::string_view::npos;
}

// The shared rules of both joins: owner wallet, the second wallet, base URL,
// signing key, in that order.
struct commonJoinFields {
  std::string owner, second, baseURL, signPubkey;
};
Result<commonJoinFields> readCommonJoinFields(const Json& body, std::string_view secondKey) {
  // All four fields are read first; the checks then stop at the first failure, so a body with
  // several bad fields reports only the earliest. secondKey is the body key of the second wallet
  // and also appears in its error text.
  commonJoinFields f{bodyText(body, "owner_wallet_id"), bodyText(body, secondKey), bodyText(body, "base_url"),
                     bodyText(body, "sign_pubkey")};
  if (!isRegistryWalletID(f.owner)) return invalid("owner_wallet_id must be 32 ASCII bytes");
  if (!isRegistryWalletID(f.second)) return invalid(fmt::format("{} must be 32 ASCII bytes", secondKey));
  if (!validateRegistryURL(f.baseURL)) return invalid("REGISTRY_INVALID_URL: base_url must be https URL");
  if (!isMLDSA65PublicKey(f.signPubkey)) return invalid("sign_pubkey must be an ML-DSA-65 public key");
  return f;
}

// The ID is the prefix plus the first 24 characters of the canonical hash: 29 characters with
// "node-", 32 with "service-". Equal fields give an equal ID, which lets a repeated join without
// an explicit ID find the record of the first one. Changing the field set or the cut length would
// break that match for records already stored.
Result<std::string> derivedID(std::string_view prefix, const Json& fields) {
  auto hash = frame::canonicalHash(fields);
  if (!hash) return platform::fail(std::move(hash.error()));
  return std::string(prefix) + hash->substr(0, 24);
}

// A reported error and an absent state both become Unavailable, so no record is built without the
// settings its join fee is worked out from.
Result<Json> activeSettings(frame::App& app, const platform::Context& ctx) {
  auto state = chain::networkSystemState(app, ctx);
  if (state.error) return platform::fail(ErrorCode::Unavailable, state.error->message);
  if (!state.state) return platform::fail(ErrorCode::Unavailable, "network system state unavailable");
  return state.state->ActiveSettings;
}

// Only the dev mode is set apart; any other mode starts as "locked". In a signature-guarded node
// join the handler replaces "locked" with "paid_to_devfund" once the fee has settled.
std::string initialFeeStatus(std::string_view mode) {
  return mode == kRegistryModeDev ? "dev_bypassed" : "locked";
}

using frame::unixNow;

}  // namespace

std::unique_ptr<NetworkRegistryStore> networkRegistryStore(frame::App& app) {
  if (!app.hotPool()) return nullptr;
  return std::make_unique<SQLNetworkRegistryStore>(*app.hotPool());
}

// Checks that need only the body run before the settings are read, so a malformed request fails
// without a chain state lookup. The system entry hash, the fee transaction and the challenge are
// left for the handler to fill in.
Result<NetworkNodeRecord> nodeRecordFromPayload(frame::App& app, const platform::Context& ctx,
                                                const Json& body, int64_t now, std::string_view mode) {
  NetworkNodeRecord n;
  n.NodeType = frame::asciiLower(bodyText(body, "node_type"));
  if (n.NodeType != "relay" && n.NodeType != "storage")
    return invalid("REGISTRY_INVALID_NODE_TYPE: node_type must be relay or storage");
  auto common = readCommonJoinFields(body, "node_wallet_id");
  if (!common) return platform::fail(std::move(common.error()));
  n.OwnerWalletID = std::move(common->owner);
  n.NodeWalletID = std::move(common->second);
  n.BaseURL = std::move(common->baseURL);
  n.SignPubkey = std::move(common->signPubkey);
  n.NodeID = bodyText(body, "node_id");
  // An ID is derived only when the body gives none. The type is already in lower case here, so
  // "Relay" and "relay" lead to the same ID.
  if (n.NodeID.empty()) {
    auto id = derivedID("node-", Json::obj({{"base_url", n.BaseURL},
                                            {"node_type", n.NodeType},
                                            {"node_wallet_id", n.NodeWalletID},
                                            {"owner_wallet_id", n.OwnerWalletID}}));
    if (!id) return platform::fail(std::move(id.error()));
    n.NodeID = std::move(*id);
  }
  auto settings = activeSettings(app, ctx);
  if (!settings) return platform::fail(std::move(settings.error()));
  n.TLSCertFingerprint = bodyText(body, "tls_cert_fingerprint");
  n.WSSURL = bodyText(body, "wss_url");
  n.ProtocolVersion = bodyText(body, "protocol_version");
  // The default covers a missing, empty or blank field alike, because bodyText returns an empty
  // string for all three.
  if (n.ProtocolVersion.empty()) n.ProtocolVersion = "3";
  n.CryptoProfile = bodyText(body, "crypto_profile");
  if (n.CryptoProfile.empty()) n.CryptoProfile = "qor-pq-v1";
  if (const Json* caps = body.find("capabilities")) n.Capabilities = stringListFromAny(*caps);
  n.Status = "pending";
  n.ChallengeStatus = "pending";
  // The fee comes from the chain's active settings for this node type, not from the request body.
  n.JoinFeeUnits = registryJoinFeeUnits(*settings, n.NodeType);
  n.JoinFeeStatus = initialFeeStatus(mode);
  n.CreatedAt = now;
  n.UpdatedAt = now;
  return n;
}

// Follows the order of nodeRecordFromPayload, but the type is free text of 1 to 64 bytes instead
// of a fixed pair. Both take the wallet, URL and key rules from readCommonJoinFields, so a change
// there affects nodes and services together.
Result<NetworkServiceRecord> serviceRecordFromPayload(frame::App& app, const platform::Context& ctx,
                                                      const Json& body, int64_t now, std::string_view mode) {
  NetworkServiceRecord s;
  s.ServiceType = frame::asciiLower(bodyText(body, "service_type"));
  if (s.ServiceType.empty() || s.ServiceType.size() > 64)
    return invalid("REGISTRY_INVALID_SERVICE_TYPE: service_type is required");
  auto common = readCommonJoinFields(body, "service_wallet_id");
  if (!common) return platform::fail(std::move(common.error()));
  s.OwnerWalletID = std::move(common->owner);
  s.ServiceWalletID = std::move(common->second);
  s.BaseURL = std::move(common->baseURL);
  s.SignPubkey = std::move(common->signPubkey);
  s.ServiceID = bodyText(body, "service_id");
  if (s.ServiceID.empty()) {
    auto id = derivedID("service-", Json::obj({{"base_url", s.BaseURL},
                                               {"service_type", s.ServiceType},
                                               {"service_wallet_id", s.ServiceWalletID},
                                               {"owner_wallet_id", s.OwnerWalletID}}));
    if (!id) return platform::fail(std::move(id.error()));
    s.ServiceID = std::move(*id);
  }
  auto settings = activeSettings(app, ctx);
  if (!settings) return platform::fail(std::move(settings.error()));
  const Json* metadata = body.find("public_metadata");
  // Metadata that is missing or not an object becomes an empty object instead of an error.
  s.PublicMetadata = (metadata && metadata->is_object()) ? frame::cloneMap(*metadata) : Json::object();
  s.TLSCertFingerprint = bodyText(body, "tls_cert_fingerprint");
  if (const Json* caps = body.find("capabilities")) s.Capabilities = stringListFromAny(*caps);
  s.Status = "pending";
  s.ChallengeStatus = "pending";
  // Services share one fee key whatever their service_type, while nodes are charged by node type.
  s.JoinFeeUnits = registryJoinFeeUnits(*settings, "service");
  s.JoinFeeStatus = initialFeeStatus(mode);
  s.CreatedAt = now;
  s.UpdatedAt = now;
  return s;
}

// The result is built from the stored record; the candidate serves only for the identity
// comparison. A verified node is returned as stored whatever its status, so that test must come
// before the one on Status, which lets an unverified node go on only while it is pending.
Result<std::pair<NetworkNodeRecord, bool>> resumeExistingNodeJoin(const platform::Context& ctx,
                                                                  NetworkRegistryStore& store, int64_t now,
                                                                  NetworkNodeRecord stored,
                                                                  const NetworkNodeRecord& candidate) {
  if (!sameRegistryNodeJoinIdentity(stored, candidate))
    return platform::fail(ErrorCode::AlreadyExists, std::string(kErrNetworkNodeAlreadyExists));
  if (stored.ChallengeStatus == "verified") return std::pair{std::move(stored), false};
  if (stored.Status != "pending")
    return platform::fail(ErrorCode::AlreadyExists, std::string(kErrNetworkNodeAlreadyExists));
  auto latest = store.GetChallenge(ctx, "node", stored.NodeID);
  // A challenge that is still open is handed out again, so the repeat gets the same one as before.
  // Expiry is inclusive: with ExpiresAt 1000 the challenge is reused at now 1000 and replaced at
  // 1001.
  if (latest && latest->Status == "pending" && latest->ExpiresAt >= now) {
    stored.Challenge = std::move(*latest);
    return std::pair{std::move(stored), false};
  }
  // Not found is the one lookup error that leads on to a new challenge. Any other is returned,
  // since a failed read does not show that no open challenge exists.
  if (!latest && !isRegistryError(latest.error(), kErrRegistryChallengeNotFound))
    return platform::fail(std::move(latest.error()));
  auto challenge = newRegistryChallenge("node", stored.NodeID, stored.BaseURL, now);
  if (!challenge) return platform::fail(std::move(challenge.error()));
  // Also covers a node whose earlier challenge ended in another status: the row goes back to
  // pending along with the new challenge.
  stored.ChallengeStatus = "pending";
  stored.UpdatedAt = now;
  if (auto st = store.UpsertNode(ctx, stored); !st) return platform::fail(std::move(st.error()));
  if (auto st = store.CreateChallenge(ctx, *challenge); !st) return platform::fail(std::move(st.error()));
  stored.Challenge = std::move(*challenge);
  return std::pair{std::move(stored), true};
}

void handleNetworkNodeJoin(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                           const Json& body, frame::Instant start) {
  // Forwarding comes before the guard, so a forwarded request is neither checked nor recorded
  // here.
  if (forwardRegistryMutationIfRequired(app, w, req, body, start)) return;
  auto guard = registryMutationGuard(app, w, req, body, start);
  if (!guard) return;
  auto store = networkRegistryStore(app);
  if (!store) {
    writeRegistryError(w, 503, "REGISTRY_STORE_UNAVAILABLE", "network registry store unavailable", start);
    return;
  }
  // One limit of 15 seconds spans the store, chain and fee calls below, and a single now stamps
  // the record, the chain entry and the challenge alike.
  auto ctx = platform::Context().with_timeout(std::chrono::seconds(15));
  const int64_t now = unixNow();
  auto candidate = nodeRecordFromPayload(app, ctx, body, now, guard->Mode);
  if (!candidate) {
    writeRegistryMutationError(w, candidate.error(), start);
    return;
  }

  auto existing = store->GetNode(ctx, candidate->NodeID);
  if (existing) {
    auto resumed = resumeExistingNodeJoin(ctx, *store, now, std::move(*existing), *candidate);
    if (!resumed) {
      if (isRegistryError(resumed.error(), kErrNetworkNodeAlreadyExists)) {
        writeRegistryError(w, 409, "REGISTRY_DUPLICATE_NODE", kErrNetworkNodeAlreadyExists, start);
      } else {
        writeRegistryMutationError(w, resumed.error(), start);
      }
      return;
    }
    // The settlement status is taken from the stored record and not from the guard, because this
    // request settled nothing itself.
    const NetworkNodeRecord& node = resumed->first;
    frame::writeLegacyCompatibleJSON(w, 200,
                                     Json::obj({{"status", "ok"},
                                                {"node", nodeRecordJSON(node)},
                                                {"verification_status", guard->VerificationStatus},
                                                {"settlement_status", node.JoinFeeStatus},
                                                {"join_fee_status", node.JoinFeeStatus},
                                                {"idempotent", true},
                                                {"challenge_renewed", resumed->second}}),
                                     start);
    return;
  }
  // Only a definite not found may go on to settle a fee; after another lookup error the node might
  // already be registered.
  if (!isRegistryError(existing.error(), kErrNetworkNodeNotFound)) {
    writeRegistryMutationError(w, existing.error(), start);
    return;
  }

  NetworkNodeRecord node = std::move(*candidate);
  std::string settlementStatus = guard->SettlementStatus;
  // The dev mode skips this block, so its record keeps "dev_bypassed" and gets no transaction
  // hash.
  if (guard->Mode == kRegistryModeSignatureGuarded) {
    auto fee = settleRegistryJoinFee(app, ctx, "node", node.NodeID, node.OwnerWalletID, node.JoinFeeUnits);
    if (!fee) {
      writeRegistryJoinFeeError(w, fee.error(), start);
      return;
    }
    node.JoinFeeStatus = "paid_to_devfund";
    node.JoinFeeTxHash = fee->TxID;
    settlementStatus = "paid_to_devfund";
  }
  auto entry = appendNetworkRegistryEntry(
      app, ctx, "NODE_JOIN_REQUEST", Json::obj({{"node", nodeRecordJSON(node)}}), now, guard->SignerWalletID);
  if (!entry) {
    writeRegistryMutationError(w, entry.error(), start);
    return;
  }
  // Has to be set before UpsertNode, so that the stored row points at the chain entry that
  // recorded the join.
  node.SystemEntryHash = entry->EntryHash;
  // Made before the row is written, so a failure to build a challenge leaves no node row behind.
  auto challenge = newRegistryChallenge("node", node.NodeID, node.BaseURL, now);
  if (!challenge) {
    writeRegistryMutationError(w, challenge.error(), start);
    return;
  }
  if (auto st = store->UpsertNode(ctx, node); !st) {
    writeRegistryMutationError(w, st.error(), start);
    return;
  }
  // When this fails the node row is already stored. A repeated join with the same identity then
  // finds it pending without a challenge, and resumeExistingNodeJoin issues one.
  if (auto st = store->CreateChallenge(ctx, *challenge); !st) {
    writeRegistryMutationError(w, st.error(), start);
    return;
  }
  node.Challenge = std::move(*challenge);
  frame::writeLegacyCompatibleJSON(w, 201,
                                   Json::obj({{"status", "ok"},
                                              {"node", nodeRecordJSON(node)},
                                              {"entry_hash", entry->EntryHash},
                                              {"verification_status", guard->VerificationStatus},
                                              {"settlement_status", settlementStatus},
                                              {"join_fee_status", node.JoinFeeStatus}}),
                                   start);
}

}  // namespace meshd::registry
