// Onboarding: the owner key is checked against the configured wallet, the
// node is looked up (or joined with an owner-signed request), the challenge
// token and proof are written, and the relay verifies the challenge.
#include <optional>

#include "agent.h"
#include "challenge_files.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/text.h"
#include "meshd/governance/signed_requests.h"
#include "platform/crypto/digest.h"
#include "platform/json/writer.h"

namespace warden {
namespace {

using platform::Error;
using platform::ErrorCode;
using platform::json::Json;

// ExpiresAt is in Unix seconds, and zero or less means that no expiry applies.
struct onboardingChallenge {
  std::string Token;
  int64_t ExpiresAt = 0;
};

// Fields missing from the reply stay empty, and an absent Challenge makes run ask for a new one.
struct onboardingNode {
  std::string NodeID;
  std::string Status;
  std::string ChallengeStatus;
  std::optional<onboardingChallenge> Challenge;
};

// A relay may put its error code in the nested "error" object or at the top level; both are kept
// so that onboardingHTTPError can choose.
struct onboardingNodeResponse {
  std::string Status;
  std::optional<onboardingNode> Node;
  std::string ErrorCode_;
  std::string ErrorMessage;
  std::string Code;
};

struct onboardingReply {
  int status = 0;
  onboardingNodeResponse body;
};

int64_t onboardingUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The reply record; a named field of the wrong type fails the decoding.
platform::Result<onboardingNodeResponse> readOnboardingReply(const Json& doc) {
  // Each reader has its own typeError flag. The flags are passed up from challenge to node to top,
  // because the final check reads just the top one; a new nested object must pass its flag up as
  // well.
  replyFields top{&doc};
  onboardingNodeResponse r;
  r.Status = top.text("status");
  r.Code = top.text("code");
  if (const Json* err = top.object("error")) {
    replyFields e{err};
    r.ErrorCode_ = e.text("code");
    r.ErrorMessage = e.text("message");
    top.typeError = top.typeError || e.typeError;
  }
  if (const Json* node = top.object("node")) {
    replyFields n{node};
    onboardingNode rec;
    rec.NodeID = n.text("node_id");
    rec.Status = n.text("status");
    rec.ChallengeStatus = n.text("challenge_status");
    if (const Json* ch = n.object("challenge")) {
      replyFields c{ch};
      // Braced initialisers run left to right and both reads finish before the next line, so
      // c.typeError covers the token and the expiry.
      rec.Challenge = onboardingChallenge{c.text("challenge_token"), c.integer("expires_at")};
      n.typeError = n.typeError || c.typeError;
    }
    top.typeError = top.typeError || n.typeError;
    r.Node = std::move(rec);
  }
  if (top.typeError)
    return platform::fail(ErrorCode::Parse, "decode relay reply: a field has the wrong JSON type");
  return r;
}

// Nested error fields win over the top-level code and status. With status 409, code "x" and
// message "y" the text is "Relay onboarding HTTP 409 (x): y"; without a code the parentheses are
// left out.
Error onboardingHTTPError(int status, const onboardingNodeResponse& r) {
  std::string code = clipReplyText(r.ErrorCode_.empty() ? r.Code : r.ErrorCode_);
  std::string message = clipReplyText(r.ErrorMessage.empty() ? r.Status : r.ErrorMessage);
  if (!code.empty())
    return Error(ErrorCode::Unavailable,
                 "Relay onboarding HTTP " + std::to_string(status) + " (" + code + "): " + message);
  return Error(ErrorCode::Unavailable, "Relay onboarding HTTP " + std::to_string(status) + ": " + message);
}

// Any status other than these two, an empty one included, means waiting for governance.
std::string nextStep(const std::string& nodeStatus) {
  if (nodeStatus == "syncing") return "complete_sync_and_publish_ready_heartbeat";
  if (nodeStatus == "active") return "none";
  return "wait_governance";
}

// Holds one onboarding attempt. The agent, context and owner signer are kept as references and
// must outlive it; run drives the other methods in order.
class onboardingRun {
 public:
  onboardingRun(nodeAgent& agent, const platform::Context& ctx, const protocolSigner& owner)
      : agent_(agent), ctx_(ctx), owner_(owner) {}

  // A reply with an HTTP error status still counts as a result here, and callers judge the status.
  // An error return means that the body could not be written, the exchange failed or the reply
  // could not be decoded.
  platform::Result<onboardingReply> jsonRequest(const std::string& method, const std::string& url,
                                                const std::optional<Json>& body) {
    platform::http::Headers h;
    h.set("Accept", "application/json");
    std::string text;
    if (body) {
      auto s = platform::json::dump(*body);
      if (!s) return std::unexpected(s.error());
      text = std::move(*s);
      h.set("Content-Type", "application/json");
    }
    auto got = agent_.exchange(ctx_, method, url, text, std::move(h), kBoundedReplyBytes);
    if (!got) return std::unexpected(got.error());
    onboardingReply reply;
    reply.status = got->status;
    auto doc = decodeBoundedJSON(*got);
    if (!doc) {
      // A 204 normally has no body, so a decoding failure is accepted for it and the reply keeps
      // its empty record.
      if (got->status == 204) return reply;
      return std::unexpected(doc.error());
    }
    auto rec = readOnboardingReply(*doc);
    if (!rec) {
      if (got->status == 204) return reply;
      return std::unexpected(rec.error());
    }
    reply.body = std::move(*rec);
    return reply;
  }

  struct found {
    std::string relay;
    onboardingNode node;
  };

  // Found, not found (nullopt), or the last error when any relay failed.
  platform::Result<std::optional<found>> findNode(const std::vector<std::string>& relays) {
    // Keeps a failure from being taken for absence. If one relay times out and the next answers
    // 404, the result is an error, so run does not join on an incomplete answer.
    std::optional<Error> last;
    for (const auto& relay : relays) {
      auto got = jsonRequest("GET", relay + "/network/nodes/" + agent_.identity().NodeID, std::nullopt);
      if (!got) {
        last = got.error();
        continue;
      }
      if (got->status == 404) continue;
      // The first 200 ends the search and outweighs earlier failures. A reply without a node gives
      // an empty record.
      if (got->status == 200) return found{relay, got->body.Node.value_or(onboardingNode{})};
      last = onboardingHTTPError(got->status, got->body);
    }
    if (last) return std::unexpected(*last);
    return std::optional<found>();
  }

  platform::Result<Json> signGovernanceRequest(const std::string& method, const std::string& path,
                                               Json body) {
    // The hash is taken before the signature fields join the body, so it covers the request's own
    // fields alone. Adding any of the later fields earlier would change body_hash.
    auto bodyHash = meshd::frame::canonicalHash(body);
    if (!bodyHash) return std::unexpected(bodyHash.error());
    auto nonceBytes = platform::crypto::randomBytes(16);
    if (!nonceBytes) return std::unexpected(nonceBytes.error().wrap("governance request nonce"));
    // 16 random bytes become 32 hex characters.
    std::string nonce = platform::crypto::hexEncode(platform::crypto::ByteView(*nonceBytes));
    // Read once, because the signed payload and the body must carry the same timestamp.
    const int64_t ts = onboardingUnixNow();
    const std::string& wallet = agent_.config().OwnerWalletID;
    auto requestHash = meshd::frame::canonicalHash(
        meshd::governance::BuildGovernanceSigningPayload(method, path, wallet, nonce, ts, *bodyHash));
    if (!requestHash) return std::unexpected(requestHash.error());
    auto message = protocolMessageFromHash(*requestHash);
    if (!message) return std::unexpected(message.error());
    auto sig = owner_.Sign(ctx_, *message);
    if (!sig) return std::unexpected(sig.error());
    // These fields repeat the values that went into the signed payload, next to the signature
    // itself.
    body["wallet_id"] = wallet;
    body["signature"] = meshd::frame::encodeBase64URLRaw(std::span<const std::uint8_t>(*sig));
    body["nonce"] = nonce;
    body["timestamp_unix"] = ts;
    body["body_hash"] = *bodyHash;
    body["signature_payload_version"] = std::string(meshd::governance::kGovernanceSignaturePayloadVersion);
    return body;
  }

  platform::Result<onboardingNode> submitJoin(const std::string& relay) {
    const nodeIdentity& id = agent_.identity();
    Json body = Json::obj({{"node_id", id.NodeID},
                           {"node_type", "relay"},
                           {"owner_wallet_id", id.OwnerWallet},
                           {"node_wallet_id", id.WalletID},
                           {"sign_pubkey", id.PublicKey},
                           {"base_url", id.BaseURL},
                           {"protocol_version", id.Protocol},
                           {"crypto_profile", id.CryptoProfile},
                           {"capabilities", Json::arr({"availability", "challenge", "heartbeat", "relay"})}});
    // The path signed here must stay equal to the path appended to the relay URL below.
    auto signed_ = signGovernanceRequest("POST", "/network/node/join", std::move(body));
    if (!signed_) return std::unexpected(signed_.error());
    auto got = jsonRequest("POST", relay + "/network/node/join", *signed_);
    if (!got) return std::unexpected(got.error());
    // An accepted join without a node record gives an empty one, so run finds no challenge in it.
    if (got->status == 200 || got->status == 201) return got->body.Node.value_or(onboardingNode{});
    return std::unexpected(onboardingHTTPError(got->status, got->body));
  }

  platform::Result<onboardingNode> verifyChallenge(const std::string& relay) {
    auto got = jsonRequest("POST", relay + "/network/node/challenge/verify",
                           Json::obj({{"target_id", agent_.identity().NodeID}}));
    if (!got) return std::unexpected(got.error());
    if (got->status != 200) return std::unexpected(onboardingHTTPError(got->status, got->body));
    // When the reply names no node, the state is read back from the same relay instead.
    if (got->body.Node && !got->body.Node->NodeID.empty()) return *got->body.Node;
    auto again = findNode({relay});
    if (!again) return std::unexpected(again.error());
    if (!*again) return platform::fail(ErrorCode::NotFound, "node disappeared after challenge verification");
    return (*again)->node;
  }

  // The owner key is matched to the configured wallet before any relay is contacted, so a wrong
  // key file ends the run without a request.
  platform::Status run(std::ostream& out) {
    const agentConfig& cfg = agent_.config();
    auto ownerKey = owner_.PublicKey(ctx_);
    if (!ownerKey) return std::unexpected(ownerKey.error().wrap("read owner signing key"));
    if (walletIDFromPublicKey(*ownerKey) != cfg.OwnerWalletID)
      return platform::fail(ErrorCode::InvalidArgument,
                            "owner signing key does not match RELAY_NODE_OWNER_WALLET_ID");

    std::vector<std::string> relays = agent_.discoverRelays(ctx_);
    auto lookup = findNode(relays);
    if (!lookup) return std::unexpected(lookup.error());
    std::string relay, action;
    onboardingNode node;
    if (*lookup) {
      relay = (*lookup)->relay;
      node = (*lookup)->node;
      action = "observed";
    } else {
      // front() needs at least one relay in the list. The join goes to the first one, and the
      // later verification goes to the same relay.
      relay = relays.front();
      auto joined = submitJoin(relay);
      if (!joined) return std::unexpected(joined.error());
      node = std::move(*joined);
      action = "joined";
    }

    // A node that is already verified skips this block, so its token and proof files are left as
    // they are.
    if (node.ChallengeStatus != "verified") {
      // A missing challenge counts as expired. The bound is inclusive: with ExpiresAt 1000, second
      // 1000 is already too late.
      auto expired = [&] {
        return !node.Challenge ||
               (node.Challenge->ExpiresAt > 0 && onboardingUnixNow() >= node.Challenge->ExpiresAt);
      };
      if (expired()) {
        auto rejoined = submitJoin(relay);
        if (!rejoined) return std::unexpected(rejoined.error());
        // Only the challenge is taken from the second join, and it is requested once, not in a
        // loop.
        node.Challenge = rejoined->Challenge;
        action = "joined";  // a renewed challenge counts as a join
      }
      // Lower case is used for the check alone; the token is handed on to the file as the relay
      // spelled it.
      if (!node.Challenge || !validChallengeToken(meshd::frame::asciiLower(node.Challenge->Token)))
        return platform::fail(ErrorCode::InvalidArgument,
                              "Relay did not return a valid node challenge token");
      // The order matters: writeChallengeProof is given no token, just the configuration that
      // names the token file, and the relay is asked to verify after both files are written.
      auto stored = writeChallengeToken(cfg.ChallengeToken, node.Challenge->Token);
      if (!stored) return std::unexpected(stored.error());
      // The proof uses the node's signer; the owner's key signs the join request.
      auto proved = writeChallengeProof(ctx_, agent_.signer(), cfg, agent_.identity());
      if (!proved) return std::unexpected(proved.error());
      auto verified = verifyChallenge(relay);
      if (!verified) return std::unexpected(verified.error());
      node.Status = verified->Status;
      node.ChallengeStatus = verified->ChallengeStatus;
      // "observed" becomes "challenge_verified". After a first join or a renewed challenge the
      // action is "joined", which becomes "joined_and_challenge_verified".
      action = action == "observed" ? "challenge_verified" : "joined_and_challenge_verified";
    }

    Json result = Json::rec({{"ok", true},
                             {"node_id", agent_.identity().NodeID},
                             {"node_status", node.Status},
                             {"challenge_status", node.ChallengeStatus},
                             {"relay_url", relay},
                             {"action", action},
                             {"next", nextStep(node.Status)}});
    // The result is written after the steps above succeed; an earlier failure returns an error and
    // prints nothing to out.
    out << compactLine(result);
    out.flush();
    return {};
  }

 private:
  nodeAgent& agent_;
  const platform::Context& ctx_;
  const protocolSigner& owner_;
};

}  // namespace

platform::Status nodeAgent::onboard(const platform::Context& ctx, const protocolSigner& ownerSigner,
                                    std::ostream& out) {
  // The temporary lives until run returns, so its references stay valid throughout.
  return onboardingRun(*this, ctx, ownerSigner).run(out);
}

}  // namespace warden
