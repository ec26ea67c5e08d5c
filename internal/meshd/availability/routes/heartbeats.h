// Node heartbeats: the signed document a node posts to every relay, its
// checks in their fixed order (switch, store, document, registry node,
// signature), its write and the activation of a syncing node; and the list.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/availability/records.h"
#include "meshd/frame/app.h"
#include "meshd/frame/answers.h"
#include "meshd/registry/nodes.h"
#include "meshd/traffic/mldsa_verify.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace meshd::availability {

// The signature check of one heartbeat: one verdict per item, in order.
using HeartbeatVerifier = std::function<platform::Result<std::vector<bool>>(
    const platform::Context&, std::span<const traffic::mldsaVerifyItem>)>;
// The App's ML-DSA-65 batch verifier (the lattix pool and its result cache).
HeartbeatVerifier appHeartbeatVerifier(frame::App& app);

// The error values the checks give, recognised by identity.
const platform::Error& heartbeatSignatureRequiredError();  // "availability heartbeat signature is required"
const platform::Error& heartbeatSignatureInvalidError();   // "availability heartbeat signature is invalid"
const platform::Error& heartbeatVerifierError();           // "availability signature verifier is unavailable"
const platform::Error& heartbeatNodeNotFoundError();       // "availability node not found"
const platform::Error& heartbeatNodeInactiveError();       // "availability node is not active"

// The document read at the relay's time now (steps a to i); dev mode needs no
// signature and marks the heartbeat "dev_bypass" / "dev_bypassed".
platform::Result<NodeHeartbeat> heartbeatFromPayload(const Json& payload, int64_t now, bool devMode);
// The registry node (or active service) the heartbeat names.
platform::Result<registry::NetworkNodeRecord> heartbeatNode(frame::App& app, const platform::Context& ctx,
                                                            const NodeHeartbeat& h);
// The node's ML-DSA-65 signature over the 32 bytes of the raw payload hash.
platform::Status verifyHeartbeatSignature(const platform::Context& ctx, const NodeHeartbeat& h,
                                          const registry::NetworkNodeRecord& node,
                                          const HeartbeatVerifier& verify, bool devMode);
// Status and code of a document or signature error.
std::pair<int, std::string_view> heartbeatErrorStatus(const platform::Error& err);
// The code of a failed activation.
std::string_view nodeActivationErrorCode(const platform::Error& err);

struct HeartbeatAnswer {
  int Status = 0;
  Json Body;  // the success answer, or {"error": {"code", "message"}}
};
// The whole POST, from the switch to the activation.
HeartbeatAnswer acceptNodeHeartbeat(frame::App& app, const platform::Context& ctx, const Json& payload,
                                    const HeartbeatVerifier& verify);

void handleNetworkNodeHeartbeat(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                                frame::Instant start);
void handleNetworkNodeHeartbeats(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                                 frame::Instant start);

}  // namespace meshd::availability
