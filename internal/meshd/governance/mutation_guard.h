// The two steps every governance mutation route begins with: forward the
// request once to the governance primary (the wallet-ledger primary) when this
// node is not it, then decide whether it may change state and with which
// verified signer. A route calls forwardGovernanceMutationIfRequired, stops
// when it is handled, then governanceMutationGuard, and stops unless admitted;
// comparing the signer with the proposer or voter is the route's own check.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "meshd/governance/signed_requests.h"
#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::governance {

inline constexpr std::string_view kGovernanceForwardedHeader = "X-Orvek-Governance-Forwarded";

// What the guard hands to the route. Admitted in "enabled_dev": verification
// "dev_bypass" and nothing else; admitted in "signature_guarded": "verified"
// with the signer, the hashes and the envelope. A refusal carries the mode only.
struct governanceMutationContext {
  std::string Mode;
  std::string VerificationStatus;
  std::string SignerWalletID;
  std::string BodyHash;
  std::string RequestHash;
  std::optional<GovernanceSignatureEnvelope> Envelope;
};

// Whether the request carries the forwarding mark (trimmed, not empty, not
// "0" or "false" in any case). The mark only stops a second hop.
bool governanceMutationAlreadyForwarded(const platform::http::Request* req);

// The context, and whether the route may go on; when not, the refusal has been
// written. The nonce is stored last, so a refused request never uses it up.
std::pair<governanceMutationContext, bool> governanceMutationGuard(
    frame::App& app, const platform::Context& ctx, platform::http::ResponseWriter& w,
    const platform::http::Request& req, const platform::json::Json& payload, frame::Instant start);

// What one family of mutations (governance, registry) forwards under: its
// mark header, outbound route group and the texts and codes of its answers.
struct primaryMutationForward {
  std::string_view MarkHeader;
  std::string_view RouteGroup;
  std::string_view SecondHopMessage;    // 409 NOT_WALLET_LEDGER_PRIMARY
  std::string_view NotReadyMessage;     // when the probe gives no reason
  std::string_view InvalidRequestCode;  // the payload does not encode
  std::string_view BackendCode;         // primary not ready, unusable, unreachable
  std::string_view InvalidResponseText;
  std::string_view FailedCallMessage;
  // Forward only to a primary every relay finds alike (not one taken from
  // this node's own peer lists).
  bool SharedPrimaryOnly = false;
  // Ask the primary whether its wallet writes are ready first (a change that
  // settles a fee needs them).
  bool ProbeReadiness = true;
};

// The forward of a signature-guarded mutation to the wallet-ledger primary,
// once: true when the answer has been written here (the primary's answer with
// "forwarded" and "forwarded_relay", or this node's refusal to forward); false
// on the primary and when no primary is known. The caller checks the mode.
bool forwardMutationToPrimaryIfRequired(frame::App& app, const platform::Context& ctx,
                                        platform::http::ResponseWriter& w, const platform::http::Request& req,
                                        const platform::json::Json& payload, frame::Instant start,
                                        const primaryMutationForward& spec);

// Whether this node is the governance primary, the one relay that finalizes
// votes, applies passed proposals and settles deposits: true when it is the
// wallet-ledger primary, or when no primary is known (a lone relay).
bool governancePrimaryIsLocal(frame::App& app, const platform::Context& ctx);

// Makes the governance primary the one relay whose system-chain entries other
// relays take (none known: no relay's).
void installSystemChainWriterAuthority(frame::App& app);

// True when the answer has been written here: the primary's answer (with
// "forwarded" and "forwarded_relay"), or this node's refusal to forward. False
// outside "signature_guarded" mode, on the primary, and when no primary is known.
bool forwardGovernanceMutationIfRequired(frame::App& app, const platform::Context& ctx,
                                         platform::http::ResponseWriter& w,
                                         const platform::http::Request& req,
                                         const platform::json::Json& payload, frame::Instant start);

}  // namespace meshd::governance
