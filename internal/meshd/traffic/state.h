// The traffic area's part of the App: the admission shield with its negative
// cache and counters.
#pragma once

#include "meshd/traffic/admission.h"
#include "meshd/traffic/peer_proof.h"

namespace meshd::traffic {

struct State {
  explicit State(const AdmissionLimits& limits) : admission(limits) {}

  AdmissionShield admission;
  // ML-DSA-65 result cache and lattix daemons (closed when the state goes), and
  // the peer-signature replay cache.
  MLDSAVerifier mldsa;
  PeerReplayCache peerReplay;
};

}  // namespace meshd::traffic
