/*
 * Decides whether a governance mutation may run on this node, and in signature mode first sends it
 * on when the wallet-ledger primary is another node. The forward and the guard each write their
 * own refusal to the response, so a caller that goes on after one would answer twice. Neither
 * keeps state between calls: the mode and the primary are looked up anew each time. The same
 * primary lookup, made for a given moment, also names the relay that may write system-chain
 * entries, and the installer here adds this node's signature to entry payloads.
 */
#include "meshd/governance/mutation_guard.h"

#include <chrono>

#include "meshd/chain/state.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/text.h"
#include "meshd/governance/governance.h"
#include "meshd/governance/repository.h"
#include "meshd/ledger/ledger.h"
#include "meshd/traffic/outbound/outbound.h"
#include "meshd/traffic/outbound/node_key.h"
#include "meshd/traffic/peer_proof.h"
#include "platform/crypto/digest.h"
#include "platform/log/log.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::governance {

using platform::json::Json;

namespace {

// Serves both as the error text that beforeNonce raises and as the message sent to the client; the
// guard recognises its own failure by this text.
constexpr std::string_view kErrGovernanceSettlementNotReady = "governance settlement backend is not ready";
// In bytes: 512 * 1024, the most that is accepted of the primary's answer.
constexpr int64_t kForwardAnswerLimit = 524288;

void writeGovernanceError(platform::http::ResponseWriter& w, int status, std::string_view code,
                          std::string_view message, frame::Instant start) {
  frame::writeLegacyCompatibleJSON(
      w, status, Json::obj({{"status", "error"}, {"error_code", code}, {"message", message}}), start);
}

// The canonical-form failure's own text, without the wrapper that marks it.
std::string unhashableText(const platform::Error& err) {
  // The wrapper's cause holds the useful text; without a cause the error's own message is used.
  return err.cause() ? err.cause()->message() : err.message();
}

// The primary's answer as an object with at least one key, else the fixed
// invalid-response object (which carries "error", not "message").
Json forwardedAnswer(const std::string& body, const primaryMutationForward& spec) {
  // An empty body, text that is not JSON, an array and "{}" all end at the fixed object, so the
  // caller can add its keys to the result as to any object.
  if (!body.empty()) {
    if (auto parsed = platform::json::parse(body); parsed && parsed->is_object() && parsed->size() > 0)
      return std::move(*parsed);
  }
  return Json::obj(
      {{"status", "error"}, {"error_code", spec.BackendCode}, {"error", spec.InvalidResponseText}});
}

// SharedPrimaryOnly and ProbeReadiness keep their defaults here, so governance forwards to any
// known primary and asks about its readiness first.
constexpr primaryMutationForward kGovernanceForward{
    .MarkHeader = kGovernanceForwardedHeader,
    .RouteGroup = "governance_forward",
    .SecondHopMessage = "this Relay is not the governance primary",
    .NotReadyMessage = "governance primary is not ready",
    .InvalidRequestCode = "GOVERNANCE_INVALID_REQUEST",
    .BackendCode = "GOVERNANCE_SETTLEMENT_BACKEND_UNAVAILABLE",
    .InvalidResponseText = "governance primary returned an invalid response",
    .FailedCallMessage = "governance primary request failed",
};

}  // namespace

bool governanceMutationAlreadyForwarded(const platform::http::Request* req) {
  return req != nullptr && ledger::forwardMarkHeaderSet(*req, kGovernanceForwardedHeader);
}

std::pair<governanceMutationContext, bool> governanceMutationGuard(
    frame::App& app, const platform::Context& ctx, platform::http::ResponseWriter& w,
    const platform::http::Request& req, const Json& payload, frame::Instant start) {
  governanceMutationContext out;
  out.Mode = governanceMutationMode();
  // Tested before the payload is looked at, so even a correctly signed request gets the 403.
  if (out.Mode == "disabled") {
    writeGovernanceError(w, 403, "GOVERNANCE_MUTATIONS_DISABLED", "governance mutations are disabled", start);
    return {std::move(out), false};
  }
  if (out.Mode == "enabled_dev") {
    out.VerificationStatus = "dev_bypass";
    return {std::move(out), true};
  }

  GovernanceSignedRequestSteps steps;
  // Checked after the signature and before the nonce: a request refused for
  // readiness may be sent again unchanged once the ledger is ready.
  steps.beforeNonce = [&]() -> platform::Status {
    // Runs inside the verification and refers to app and ctx by reference, so steps must not be
    // kept beyond this call.
    if (governanceProductionMutationReady(app, ctx)) return {};
    return platform::fail(platform::ErrorCode::Unavailable, std::string(kErrGovernanceSettlementNotReady));
  };
  // Method and path are part of what the wallet signs, which ties an envelope to one route. The
  // decoded path is used here, while the forward sends req.path.
  auto verified = verifyGovernanceSignedRequest(app, ctx, req.method, req.decoded_path, payload,
                                                std::chrono::system_clock::now(), steps);
  if (!verified) {
    const platform::Error& err = verified.error();
    // The two failures that need their own status are picked out first; the rest are left to the
    // signed-request error writer.
    if (isGovernanceRequestUnhashable(err)) {
      writeGovernanceError(w, 400, "GOVERNANCE_INVALID_REQUEST", unhashableText(err), start);
    } else if (governanceErrorIs(err, kErrGovernanceSettlementNotReady)) {
      writeGovernanceError(w, 503, "GOVERNANCE_SETTLEMENT_BACKEND_UNAVAILABLE",
                           kErrGovernanceSettlementNotReady, start);
    } else {
      writeGovernanceSecurityError(w, err, start);
    }
    return {std::move(out), false};
  }
  out.VerificationStatus = "verified";
  out.SignerWalletID = verified->Envelope.WalletID;
  // The computed hash equals the envelope's once lower-cased (it was compared so).
  out.BodyHash = frame::asciiLower(verified->Envelope.BodyHash);
  out.RequestHash = verified->RequestHash;
  // Moved last, because the lines above still read the wallet id and body hash from this envelope.
  out.Envelope = std::move(verified->Envelope);
  return {std::move(out), true};
}

bool governancePrimaryIsLocal(frame::App& app, const platform::Context& ctx) {
  ledger::walletTransferPrimaryRecord primary = ledger::walletTransferPrimaryState(app, ctx);
  // A URL of blanks only counts as no primary, so a lone relay treats itself as the primary.
  return primary.IsLocal || frame::trimSpace(primary.PrimaryURL).empty();
}

void installSystemChainWriterAuthority(frame::App& app) {
  if (!app.chain) return;
  // The primary is taken from the network configuration in force at the given time, not the
  // present one, so a later change of primary does not change who could write earlier entries.
  app.chain->writerAuthority = [](frame::App& a, const platform::Context& ctx, int64_t at) {
    const Json config = chain::networkConfigInForceAt(a, ctx, at);
    return std::string(frame::trimSpace(ledger::walletTransferPrimaryStateIn(a, ctx, config).PrimaryURL));
  };
  // The signer keeps a reference to app, which must therefore outlive it.
  chain::installSystemChainEntryWriterSigner(app, [&app](const chain::SystemChainEntry& entry, Json& payload) {
    auto key = traffic::nodeSigningKey(&app);
    const std::string own = frame::normalizeRelayBaseURL(frame::configuredRelayBaseURL());
    // Without a key, an own base URL or an object to write into, the payload is left as it was.
    if (!key || own.empty() || !payload.is_object()) return;
    const std::string text = chain::entryWriterSigningText(own, frame::trimSpace(entry.EntryHash));
    auto sig = traffic::signMLDSA65(
        key->secretKey, traffic::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!sig) {
      platform::log::warn("system chain writer signature failed",
                          {{"entry_hash", entry.EntryHash}, {"error", sig.error().message()}});
      return;
    }
    // Both keys are set only after signing has succeeded, so this signer never adds the relay's
    // name without its signature.
    payload[std::string(chain::kEntryWriterRelayKey)] = own;
    payload[std::string(chain::kEntryWriterSignatureKey)] =
        platform::crypto::hexEncode(traffic::ByteView(*sig));
  });
}

bool forwardMutationToPrimaryIfRequired(frame::App& app, const platform::Context& ctx,
                                        platform::http::ResponseWriter& w, const platform::http::Request& req,
                                        const Json& payload, frame::Instant start,
                                        const primaryMutationForward& spec) {
  // This node is named by its configured base URL, never by the request's host.
  ledger::walletTransferPrimaryRecord primary = ledger::walletTransferPrimaryState(app, ctx);
  const std::string primaryURL(frame::trimSpace(primary.PrimaryURL));
  // Comes before the mark check, so the primary itself still serves a request that was forwarded
  // to it.
  if (primary.IsLocal || primaryURL.empty()) return false;
  if (spec.SharedPrimaryOnly && !ledger::walletTransferPrimaryShared(primary)) return false;

  // A marked request that lands on a node that is not the primary stops here. Otherwise two nodes
  // that each take the other for the primary would pass it back and forth.
  if (ledger::forwardMarkHeaderSet(req, spec.MarkHeader)) {
    writeGovernanceError(w, 409, "NOT_WALLET_LEDGER_PRIMARY", spec.SecondHopMessage, start);
    return true;
  }
  // When no probe is wanted the pair stands in as ready with an empty status, which is not read
  // further on.
  auto [ready, probe] = spec.ProbeReadiness ? ledger::probeWalletTransferPeer(app, ctx, primaryURL)
                                            : std::pair<bool, Json>{true, Json()};
  if (!ready) {
    std::string reason(frame::trimSpace(ledger::walletTransferResponseReason(probe)));
    if (reason.empty()) reason = std::string(spec.NotReadyMessage);
    writeGovernanceError(w, 503, spec.BackendCode, reason, start);
    return true;
  }
  auto body = platform::json::dump(payload, {.escape = {.html = false}});
  if (!body) {
    writeGovernanceError(w, 400, spec.InvalidRequestCode, "request payload is invalid", start);
    return true;
  }

  std::string_view base = primaryURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  traffic::relayOutboundRequest call;
  call.Method = req.method;
  // The path only: the query string stays here.
  call.URL = std::string(base) + req.path;
  call.Body = std::move(*body);
  call.ContentType = "application/json";
  call.RequestClass = "P1";
  call.RouteGroup = std::string(spec.RouteGroup);
  call.Headers = {{std::string(spec.MarkHeader), "1"}};
  call.MaxResponseBytes = kForwardAnswerLimit;
  call.PeerBaseURL = primaryURL;
  traffic::relayOutboundResult res = traffic::doRelayOutbound(&app, ctx, call);

  // Any HTTP status counts as an answer, even with an error beside it. Only an error with status 0
  // falls through to the failed-call refusal below.
  if (!res.error || res.status != 0) {
    Json answer = forwardedAnswer(res.body, spec);
    // Set after parsing, so these two keys replace any of the same name in the primary's answer.
    answer["forwarded"] = true;
    answer["forwarded_relay"] = frame::normalizeRelayBaseURL(primaryURL);
    // A status below 100 cannot be sent as a final answer: a call with no error and status 0 goes
    // out as 503, while 201 or 404 passes unchanged.
    frame::writeLegacyCompatibleJSON(w, res.status < 100 ? 503 : res.status, answer, start);
    return true;
  }
  writeGovernanceError(w, 503, spec.BackendCode, spec.FailedCallMessage, start);
  return true;
}

bool forwardGovernanceMutationIfRequired(frame::App& app, const platform::Context& ctx,
                                         platform::http::ResponseWriter& w,
                                         const platform::http::Request& req, const Json& payload,
                                         frame::Instant start) {
  // In the other modes the request stays on this node, where the guard refuses it or admits it by
  // the dev bypass.
  if (governanceMutationMode() != "signature_guarded") return false;
  return forwardMutationToPrimaryIfRequired(app, ctx, w, req, payload, start, kGovernanceForward);
}

}  // namespace meshd::governance
