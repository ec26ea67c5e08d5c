/*
 * Decides whether a registry change may go ahead, appends accepted changes to the system chain and
 * words the error answers. Two environment switches give the mode, and the guard then refuses the
 * request, lets it through unsigned or has the owner's signature verified. A guard that returns a
 * result has written nothing; one that returns nothing has already answered. Failures met after
 * the guard go through writeRegistryMutationError, those of the signature through
 * writeRegistrySignatureError, and both end in writeRegistryError, so they share one JSON shape.
 */
#include "meshd/registry/lifecycle/mutation.h"

#include <chrono>

#include "meshd/frame/env.h"
#include "meshd/governance/proposals.h"
#include "meshd/governance/repository.h"
#include "meshd/governance/signed_requests.h"
#include "meshd/registry/nodes.h"

namespace meshd::registry {

using platform::ErrorCode;
using platform::Result;

namespace {

// One line of an error table: the error text to match, then the HTTP status and code to answer
// with.
struct errorRow {
  std::string_view text;
  int status;
  std::string_view code;
};

}  // namespace

// The enabling switch wins: with dev mode on but mutations not enabled, the result is still
// disabled. With mutations enabled and dev mode unset, signatures are required, so the bypass has
// to be asked for.
std::string registryMutationMode() {
  if (!frame::envBool("RELAY_REGISTRY_MUTATIONS_ENABLED", false)) return std::string(kRegistryModeDisabled);
  if (frame::envBool("RELAY_REGISTRY_DEV_MODE", false)) return std::string(kRegistryModeDev);
  return std::string(kRegistryModeSignatureGuarded);
}

// The starting texts are those of the signature-guarded mode; the other two modes overwrite both.
// Approval reads "governance_required" in each mode, dev included.
Json registryReadMeta() {
  const std::string mode = registryMutationMode();
  std::string verification = "signature_required", settlement = "settlement_backend_required";
  if (mode == kRegistryModeDisabled) {
    verification = settlement = "disabled";
  } else if (mode == kRegistryModeDev) {
    verification = settlement = "dev_bypassed";
  }
  return Json::obj({{"mutation_mode", mode},
                    {"verification_status", verification},
                    {"settlement_status", settlement},
                    {"approval", "governance_required"}});
}

// An empty list with status "ok", so a reader of the list needs no error path; only the source
// field tells it from a registry that has no entries. The list goes in under the caller's key,
// which must differ from the fixed keys set here.
Json registryListUnavailablePayload(std::string_view listKey) {
  Json meta = registryReadMeta();
  Json out = Json::obj({{"status", "ok"},
                        {"source", "network_registry_unavailable"},
                        {"count", 0},
                        {"registry", Json::obj({{"mutation_mode", meta["mutation_mode"]},
                                                {"settlement_status", meta["settlement_status"]}})},
                        {"meshd_registry", true},
                        {"pagination", Json::obj({{"limit", 0}, {"total", 0}})}});
  out[listKey] = Json::array();
  return out;
}

// An empty return means the answer is already written, and the caller must stop without writing
// another. Otherwise the result names the acting wallet.
std::optional<RegistryGuardResult> registryMutationGuard(frame::App& app, platform::http::ResponseWriter& w,
                                                         const platform::http::Request& req, const Json& body,
                                                         frame::Instant start) {
  const std::string mode = registryMutationMode();
  if (mode == kRegistryModeDisabled) {
    writeRegistryError(w, 403, "REGISTRY_MUTATIONS_DISABLED", "registry mutations are disabled", start);
    return std::nullopt;
  }
  if (mode == kRegistryModeDev) {
    // The wallet is taken from the body as it stands; in this mode nothing proves that the sender
    // owns it.
    return RegistryGuardResult{mode, "dev_bypassed", "dev_bypassed",
                               governance::governanceText(body, "owner_wallet_id")};
  }
  return verifyRegistryMutationSignature(app, w, req, body, start);
}

// Runs from the plainest check to the fullest: the envelope can be read, it is valid at this time,
// its wallet is the owner named in the body, and then the signed request as a whole is verified.
// The first failure answers and ends the sequence.
std::optional<RegistryGuardResult> verifyRegistryMutationSignature(frame::App& app,
                                                                   platform::http::ResponseWriter& w,
                                                                   const platform::http::Request& req,
                                                                   const Json& body, frame::Instant start) {
  // One reading of the clock serves both checks, so a signature cannot be in time for the first
  // and late for the second merely because time passed between them.
  const auto now = std::chrono::system_clock::now();
  auto ctx = platform::Context().with_timeout(std::chrono::seconds(10));
  // The registry names its actor in the body: the signer must be that owner,
  // checked before the body hash as the signed sequence would check it.
  auto env = governance::governanceSignatureEnvelopeFromPayload(body);
  if (!env) {
    writeRegistrySignatureError(w, env.error(), start);
    return std::nullopt;
  }
  if (auto st = governance::validateGovernanceSignatureEnvelope(*env, now); !st) {
    writeRegistrySignatureError(w, st.error(), start);
    return std::nullopt;
  }
  if (governance::governanceText(body, "owner_wallet_id") != env->WalletID) {
    writeRegistrySignatureError(
        w, platform::Error(ErrorCode::InvalidArgument, std::string(governance::kErrGovernanceSignerMismatch)),
        start);
    return std::nullopt;
  }
  auto signed_ = governance::verifyGovernanceSignedRequest(app, ctx, req.method, req.path, body, now);
  if (!signed_) {
    // A body that cannot be hashed is a malformed request, not a bad signature, so it gets 400
    // instead of an answer from the signature table.
    if (governance::isGovernanceRequestUnhashable(signed_.error())) {
      writeRegistryError(w, 400, "REGISTRY_INVALID_REQUEST", signed_.error().message(), start);
    } else {
      writeRegistrySignatureError(w, signed_.error(), start);
    }
    return std::nullopt;
  }
  // "required" says that the fee is still owed: nothing is settled here. The wallet comes from the
  // verified envelope and equals the body's owner_wallet_id.
  return RegistryGuardResult{std::string(kRegistryModeSignatureGuarded), "verified", "required",
                             signed_->Envelope.WalletID};
}

// Without a governance repository the error carries the registry's own unavailable text, which
// writeRegistryMutationError answers with 503 REGISTRY_STORE_UNAVAILABLE. Errors of the append
// itself are returned unchanged.
Result<chain::SystemChainEntry> appendNetworkRegistryEntry(frame::App& app, const platform::Context& ctx,
                                                           std::string_view entryType, const Json& payload,
                                                           int64_t createdAt,
                                                           std::string_view signerWalletID) {
  auto repo = governance::governanceRepository(app);
  if (!repo) return platform::fail(ErrorCode::Unavailable, std::string(kErrNetworkRegistryUnavailable));
  return repo->appendGovernanceEntryWithSigner(ctx, entryType, payload, createdAt, signerWalletID);
}

void writeRegistryError(platform::http::ResponseWriter& w, int status, std::string_view code,
                        std::string_view message, frame::Instant start) {
  frame::writeLegacyCompatibleJSON(
      w, status, Json::obj({{"status", "error"}, {"error_code", code}, {"message", message}}), start);
}

// A 401 tells the caller to sign properly, a 409 that the nonce was used before, and a 503 that
// the relay could not check. An error without a row, such as a signer who is not the owner, falls
// through to 401 REGISTRY_OWNER_SIGNATURE_INVALID.
void writeRegistrySignatureError(platform::http::ResponseWriter& w, const platform::Error& err,
                                 frame::Instant start) {
  static constexpr errorRow kRows[] = {
      {governance::kErrGovernanceSignatureRequired, 401, "REGISTRY_OWNER_SIGNATURE_REQUIRED"},
      {governance::kErrGovernanceVerifierUnavailable, 503, "REGISTRY_SIGNATURE_VERIFIER_UNAVAILABLE"},
      {governance::kErrGovernanceSignatureClock, 401, "REGISTRY_SIGNATURE_TIMESTAMP_INVALID"},
      {governance::kErrGovernanceBodyHashMismatch, 401, "REGISTRY_SIGNATURE_BODY_HASH_MISMATCH"},
      {governance::kErrGovernanceNonceReplay, 409, "REGISTRY_SIGNATURE_NONCE_REPLAY"},
      {governance::kErrGovernanceNonceStoreUnavailable, 503, "REGISTRY_NONCE_STORE_UNAVAILABLE"},
  };
  for (const auto& row : kRows) {
    if (!isRegistryError(err, row.text)) continue;
    // Only this row has its message replaced, to speak of the registry owner; the others keep the
    // error's own text.
    std::string message = row.text == governance::kErrGovernanceSignatureRequired
                              ? std::string("registry owner signature envelope is required")
                              : err.message();
    writeRegistryError(w, row.status, row.code, message, start);
    return;
  }
  writeRegistryError(w, 401, "REGISTRY_OWNER_SIGNATURE_INVALID", err.message(), start);
}

// Tries the known errors first, then looks for a code inside the message, and takes whatever is
// left as an invalid request with 400. An error that should answer 404, 409 or 503 therefore needs
// a row in the table.
void writeRegistryMutationError(platform::http::ResponseWriter& w, const platform::Error& err,
                                frame::Instant start) {
  // The entries written as plain text must stay equal to the text their errors are raised with.
  // The last one repeats kErrRegistryJoinFeeBackendUnavailable; if only one of the two changed,
  // that failure would drop from 503 to 400.
  static constexpr errorRow kSentinels[] = {
      {kErrNetworkRegistryUnavailable, 503, "REGISTRY_STORE_UNAVAILABLE"},
      {kErrNetworkNodeNotFound, 404, "REGISTRY_NODE_NOT_FOUND"},
      {kErrNetworkServiceNotFound, 404, "REGISTRY_SERVICE_NOT_FOUND"},
      {kErrNetworkTombstoneNotFound, 404, "REGISTRY_TOMBSTONE_NOT_FOUND"},
      {kErrRegistryChallengeNotFound, 404, "REGISTRY_CHALLENGE_NOT_FOUND"},
      {"registry challenge expired", 409, "REGISTRY_CHALLENGE_EXPIRED"},
      {"registry challenge is not verified", 409, "REGISTRY_CHALLENGE_NOT_VERIFIED"},
      {"registry join fee settlement backend is unavailable", 503, "REGISTRY_SETTLEMENT_BACKEND_UNAVAILABLE"},
  };
  const std::string message = err.message();
  for (const auto& row : kSentinels) {
    if (isRegistryError(err, row.text)) {
      writeRegistryError(w, row.status, row.code, message, start);
      return;
    }
  }
  // These errors carry their code within the message, so it is searched for anywhere in the text:
  // a message containing REGISTRY_INVALID_URL is answered with that code, and the message is sent
  // whole.
  for (std::string_view code :
       {"REGISTRY_INVALID_NODE_TYPE", "REGISTRY_INVALID_SERVICE_TYPE", "REGISTRY_INVALID_URL"}) {
    if (message.find(code) != std::string::npos) {
      writeRegistryError(w, 400, code, message, start);
      return;
    }
  }
  writeRegistryError(w, 400, "REGISTRY_INVALID_REQUEST", message, start);
}

}  // namespace meshd::registry
