/*
 * Confirms a registry challenge by fetching the document its target publishes, then moves that
 * target on to await approval. The two route handlers first offer the request to the forwarding
 * step and, if it stays local, share one routine: load the stored challenge, test its expiry,
 * fetch the document, compare it and, in the signature-guarded mode, verify the owner's signature.
 * A failed check is written to the challenge record before the error answer. On success the
 * challenge is saved first and the node or service record second.
 */
#include "meshd/registry/lifecycle/challenge_verify.h"

#include <fmt/format.h>

#include <chrono>
#include <span>

#include "meshd/frame/canonical.h"
#include "meshd/frame/timefmt.h"
#include "meshd/governance/proposals.h"
#include "meshd/registry/lifecycle/forward.h"
#include "meshd/registry/lifecycle/mutation.h"
#include "meshd/registry/lifecycle/node_join.h"
#include "meshd/registry/records.h"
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

constexpr std::uint64_t kChallengeBodyLimit = 64 * 1024;
// Much shorter than the handler's 15 s, so a slow endpoint still leaves up to 10 s for recording
// the failure or verifying the signature.
constexpr auto kChallengeTimeout = std::chrono::seconds(5);

// The fetch failed on the way: logged in full, told in general.
platform::Error fetchFailed(std::string_view url, std::string_view detail) {
  platform::log::warn("registry challenge fetch failed",
                      {{"url", std::string(url)}, {"error", std::string(detail)}});
  return platform::Error(ErrorCode::Unavailable, std::string(kErrChallengeFetchFailed));
}

// More lenient than the file reader in challenge_proof.cpp: unknown keys and anything after the
// first JSON value are ignored. A missing or null field stays empty and is left to later
// comparisons; a number or an object in one of the five is an error.
Result<registryChallengeHTTPPayload> decodeChallengeDocument(std::string_view body) {
  auto first = platform::json::parse_prefix(body, {.allow_trailing = true});
  if (!first) return platform::fail(std::move(first.error()));
  const Json& v = first->value;
  if (!v.is_object())
    return platform::fail(ErrorCode::InvalidArgument, "challenge document is not an object");
  registryChallengeHTTPPayload doc;
  std::pair<std::string_view, std::string*> fields[] = {{"target_type", &doc.TargetType},
                                                        {"target_id", &doc.TargetID},
                                                        {"owner_wallet_id", &doc.OwnerWalletID},
                                                        {"challenge_token", &doc.ChallengeToken},
                                                        {"signature", &doc.Signature}};
  for (auto& [key, out] : fields) {
    const Json* f = v.find(key);
    if (!f || f->is_null()) continue;
    if (!f->is_string())
      return platform::fail(ErrorCode::InvalidArgument,
                            fmt::format("challenge document {} is not a string", key));
    *out = f->as_string();
  }
  return doc;
}

// The signed message is the decoded bytes of the canonical hash, not its hex text. Only these four
// fields go into it; the signature is left out because it cannot cover itself. Adding or renaming
// a key changes the hash and makes existing signatures fail.
Result<std::vector<uint8_t>> challengeMessage(const registryChallengeHTTPPayload& doc) {
  auto hash = frame::canonicalHash(Json::obj({{"challenge_token", doc.ChallengeToken},
                                              {"owner_wallet_id", doc.OwnerWalletID},
                                              {"target_id", doc.TargetID},
                                              {"target_type", doc.TargetType}}));
  if (!hash) return platform::fail(std::move(hash.error()));
  return platform::crypto::hexDecode(*hash);
}

std::unexpected<platform::Error> ownerSignatureInvalid() {
  return platform::fail(ErrorCode::InvalidArgument, "registry owner signature is invalid");
}

using frame::unixNow;

void handleChallengeVerify(frame::App& app, platform::http::ResponseWriter& w, const Json& body,
                           frame::Instant start, std::string_view targetType, std::string_view idKey) {
  // Read once, so that the signature decision and the verification_status in the answer follow the
  // same mode.
  const std::string mode = registryMutationMode();
  if (mode == kRegistryModeDisabled) {
    writeRegistryError(w, 403, "REGISTRY_MUTATIONS_DISABLED", "registry mutations are disabled", start);
    return;
  }
  auto store = networkRegistryStore(app);
  if (!store) {
    writeRegistryError(w, 503, "REGISTRY_STORE_UNAVAILABLE", "network registry store unavailable", start);
    return;
  }
  std::string targetID = governance::governanceText(body, "target_id");
  // target_id wins; node_id or service_id is read only when it is empty.
  if (targetID.empty()) targetID = governance::governanceText(body, idKey);
  if (targetID.empty()) {
    writeRegistryError(w, 400, "REGISTRY_INVALID_REQUEST", "target_id is required", start);
    return;
  }
  auto ctx = platform::Context().with_timeout(std::chrono::seconds(15));
  auto challenge = store->GetChallenge(ctx, targetType, targetID);
  if (!challenge) {
    writeRegistryMutationError(w, challenge.error(), start);
    return;
  }
  // Taken before the fetch and used for the expiry test, VerifiedAt and the target's UpdatedAt, so
  // the three agree; the stored times mark the start of the check, not its end.
  const int64_t now = unixNow();
  // The record of a failed check is best effort: the answer reports the check.
  auto recordFailure = [&](std::string_view status, std::string_view code, std::string_view message) {
    // Overwrites the loaded record in place, so each caller answers and returns straight after it.
    challenge->Status = std::string(status);
    challenge->ErrorCode = std::string(code);
    challenge->ErrorMessage = std::string(message);
    if (auto st = store->UpdateChallenge(ctx, *challenge); !st) {
      platform::log::warn("registry challenge failure not recorded",
                          {{"challenge_id", challenge->ChallengeID}, {"error", st.error().message()}});
    }
  };
  // Zero or less means no expiry, and the last second still counts: with ExpiresAt 1000, a now of
  // 1000 passes and 1001 is refused.
  if (challenge->ExpiresAt > 0 && challenge->ExpiresAt < now) {
    recordFailure("failed", "REGISTRY_CHALLENGE_EXPIRED", "registry challenge expired");
    writeRegistryError(w, 409, "REGISTRY_CHALLENGE_EXPIRED", "registry challenge expired", start);
    return;
  }
  auto document = verifyRegistryHTTPChallenge(ctx, *challenge);
  if (!document) {
    const std::string message = document.error().message();
    recordFailure("failed", "REGISTRY_HTTP_CHALLENGE_FAILED", message);
    writeRegistryError(w, 502, "REGISTRY_HTTP_CHALLENGE_FAILED", message, start);
    return;
  }
  if (mode == kRegistryModeSignatureGuarded) {
    if (auto st = verifyRegistryChallengeSignature(app, ctx, *store, *challenge, *document); !st) {
      const std::string message = st.error().message();
      recordFailure("challenge_signature_unverified", "REGISTRY_CHALLENGE_SIGNATURE_INVALID", message);
      writeRegistryError(w, 403, "REGISTRY_CHALLENGE_SIGNATURE_INVALID", message, start);
      return;
    }
  }
  challenge->Status = "verified";
  // Clears what an earlier failed attempt may have left, else a verified record would still show
  // an error.
  challenge->ErrorCode.clear();
  challenge->ErrorMessage.clear();
  challenge->VerifiedAt = now;
  if (auto st = store->UpdateChallenge(ctx, *challenge); !st) {
    writeRegistryMutationError(w, st.error(), start);
    return;
  }
  // Runs only once the challenge is saved. If it fails, the challenge reads verified while the
  // target has not moved; a repeated request goes through the whole check again, since the stored
  // challenge status is not tested above.
  if (auto st = markRegistryChallengeVerified(ctx, *store, targetType, targetID, now); !st) {
    writeRegistryMutationError(w, st.error(), start);
    return;
  }
  frame::writeLegacyCompatibleJSON(
      w, 200,
      Json::obj({{"status", "ok"},
                 {"challenge", challengeRecordJSON(*challenge)},
                 {"verification_status", mode == kRegistryModeDev ? "dev_bypassed" : "signature_required"}}),
      start);
}

}  // namespace

Result<registryChallengeHTTPPayload> verifyRegistryHTTPChallenge(const platform::Context& ctx,
                                                                 const RegistryChallengeRecord& challenge) {
  const std::string& url = challenge.HTTPURL;
  auto res = fetchRegistryTarget(ctx, url, std::chrono::steady_clock::now() + kChallengeTimeout,
                                 kChallengeBodyLimit);
  if (!res) return platform::fail(fetchFailed(url, res.error().message()));
  // Told to the client as it is, unlike a transport failure: a 404 gives "challenge endpoint
  // returned HTTP 404".
  if (res->status < 200 || res->status > 299) {
    return platform::fail(ErrorCode::Unavailable,
                          fmt::format("challenge endpoint returned HTTP {}", res->status));
  }
  auto doc = decodeChallengeDocument(res->body);
  if (!doc) return platform::fail(fetchFailed(url, doc.error().message()));
  // The owner is not compared here; verifyRegistryChallengeSignature does that against the
  // registry record.
  if (doc->TargetType != challenge.TargetType || doc->TargetID != challenge.TargetID ||
      doc->ChallengeToken != challenge.ChallengeToken) {
    return platform::fail(ErrorCode::InvalidArgument,
                          "challenge payload does not match expected target/token");
  }
  return doc;
}

Status verifyRegistryChallengeSignature(frame::App& app, const platform::Context& ctx,
                                        NetworkRegistryStore& store, const RegistryChallengeRecord& challenge,
                                        const registryChallengeHTTPPayload& document) {
  // Owner and key come from the stored record, not from the document, which could otherwise vouch
  // for itself with a key of its own choice.
  std::string owner, key;
  if (challenge.TargetType == "node") {
    auto n = store.GetNode(ctx, challenge.TargetID);
    if (!n) return platform::fail(std::move(n.error()));
    owner = n->OwnerWalletID;
    key = n->SignPubkey;
  } else if (challenge.TargetType == "service") {
    auto s = store.GetService(ctx, challenge.TargetID);
    if (!s) return platform::fail(std::move(s.error()));
    owner = s->OwnerWalletID;
    key = s->SignPubkey;
  } else {
    return platform::fail(ErrorCode::InvalidArgument, "unsupported registry challenge target");
  }
  if (document.OwnerWalletID != owner) return ownerSignatureInvalid();
  auto publicKey = traffic::decodeMLDSATransport(key);
  auto signature = traffic::decodeMLDSATransport(document.Signature);
  // 1952 and 3309 bytes are the ML-DSA-65 public key and signature sizes; a wrong size is rejected
  // before the verifier is called.
  if (!publicKey || publicKey->size() != 1952 || !signature || signature->size() != 3309)
    return ownerSignatureInvalid();
  auto message = challengeMessage(document);
  if (!message) return platform::fail(std::move(message.error()));
  traffic::mldsaVerifyItem item{std::move(*message), std::move(*signature), std::move(*publicKey)};
  auto ok = traffic::verifyMLDSA65Batch(app, ctx, std::span(&item, 1));
  if (!ok) return platform::fail(std::move(ok.error()));
  // A batch of one must give exactly one result; the size test comes first so that index 0 exists.
  if (ok->size() != 1 || !(*ok)[0]) return ownerSignatureInvalid();
  return {};
}

Status markRegistryChallengeVerified(const platform::Context& ctx, NetworkRegistryStore& store,
                                     std::string_view targetType, std::string_view targetID,
                                     int64_t verifiedAt) {
  // Only a target still waiting on its challenge moves on; a later status
  // (approved, active, removed, blocked) is not undone by a new proof.
  auto movable = [](const std::string& status) {
    return status == "pending" || status == "challenge_failed";
  };
  if (targetType == "node") {
    auto n = store.GetNode(ctx, targetID);
    if (!n) return platform::fail(std::move(n.error()));
    // Success without a write: verifying the challenge of an already approved node again leaves
    // the node record as it is and still ends in a 200.
    if (!movable(n->Status)) return {};
    n->ChallengeStatus = "verified";
    n->Status = "approval_pending";
    n->UpdatedAt = verifiedAt;
    return store.UpsertNode(ctx, *n);
  }
  if (targetType == "service") {
    auto s = store.GetService(ctx, targetID);
    if (!s) return platform::fail(std::move(s.error()));
    if (!movable(s->Status)) return {};
    s->ChallengeStatus = "verified";
    s->Status = "approval_pending";
    s->UpdatedAt = verifiedAt;
    return store.UpsertService(ctx, *s);
  }
  return platform::fail(ErrorCode::InvalidArgument, "unsupported challenge target_type");
}

void handleNetworkNodeChallengeVerify(frame::App& app, platform::http::ResponseWriter& w,
                                      platform::http::Request& req, const Json& body, frame::Instant start) {
  // Must come first: true means the answer is already written, and going on would answer twice and
  // work on the local registry as well.
  if (forwardRegistryMutationIfRequired(app, w, req, body, start)) return;
  handleChallengeVerify(app, w, body, start, "node", "node_id");
}

void handleNetworkServiceChallengeVerify(frame::App& app, platform::http::ResponseWriter& w,
                                         platform::http::Request& req, const Json& body,
                                         frame::Instant start) {
  if (forwardRegistryMutationIfRequired(app, w, req, body, start)) return;
  // The type string has to match the "service" branches of the two functions above, which refuse a
  // type they do not know.
  handleChallengeVerify(app, w, body, start, "service", "service_id");
}

}  // namespace meshd::registry
