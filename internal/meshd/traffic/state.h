// The traffic area's part of the App: the admission shield with its negative
// cache and counters, the signature verifier, and the outbound scheduler with
// the node signing key.
#pragma once

#include <memory>
#include <mutex>

#include "meshd/traffic/admission.h"
#include "meshd/traffic/peer_proof.h"

namespace platform::http {
class Client;
}

namespace meshd::traffic {

class relayOutboundScheduler;
struct NodeSigningKey;

struct State {
  explicit State(const AdmissionLimits& limits) : admission(limits) {}

  AdmissionShield admission;
  // ML-DSA-65 result cache and lattix daemons (closed when the state goes), and
  // the peer-signature replay cache.
  MLDSAVerifier mldsa;
  PeerReplayCache peerReplay;

  // Outbound peer calls (made by the outbound library on first use, under
  // outboundMu): the scheduler, the HTTP client whose connections they reuse,
  // and the node signing key read once from RELAY_NODE_PRIVATE_KEY_FILE (null
  // when there is none: calls then go unsigned).
  std::mutex outboundMu;
  std::shared_ptr<relayOutboundScheduler> outbound;
  std::shared_ptr<platform::http::Client> outboundClient;
  bool nodeKeyLoaded = false;
  std::shared_ptr<const NodeSigningKey> nodeKey;
};

}  // namespace meshd::traffic
