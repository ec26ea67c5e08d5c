// The headers of a signed peer request as a test sends them with MeshdProcess::request.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "meshd/traffic/peer_proof.h"

namespace meshd_test {

inline std::vector<std::pair<std::string, std::string>> peerProofHeaders(
    const meshd::traffic::PeerRequestHeaders& h) {
  return {{"Content-Type", "application/json"},
          {std::string(meshd::traffic::kPeerIdHeader), h.peerID},
          {std::string(meshd::traffic::kPeerTimestampHeader), h.timestamp},
          {std::string(meshd::traffic::kPeerNonceHeader), h.nonce},
          {std::string(meshd::traffic::kPeerSignatureHeader), h.signature}};
}

}  // namespace meshd_test
