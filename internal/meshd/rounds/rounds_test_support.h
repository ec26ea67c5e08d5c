// Shared pieces of this area's tests: an App with the ledger state over a
// database of its own, peer requests and a recorded answer.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/fake_writer_test_support.h"
#include "meshd/ledger/certified_test_support.h"
#include "meshd/rounds/rounds.h"
#include "meshd/traffic/traffic.h"
#include "platform/crypto/digest.h"
#include "platform/http/request.h"
#include "platform/json/reader.h"

namespace meshd::rounds::test_support {

using namespace ledger::test_support;

inline Json parseJSON(std::string_view text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// A number as an answer read back from its text holds it.
inline Json num(int64_t v) {
  return Json::number_text(std::to_string(v));
}

// A request as a peer sends it: its peer id header, and a path for the reads.
inline platform::http::Request peerRequest(const std::string& peerID, const std::string& pathAndQuery = "/") {
  platform::http::Request r;
  r.method = "POST";
  r.target = pathAndQuery;
  EXPECT_TRUE(platform::http::parse_target(r));
  if (!peerID.empty()) r.headers.set("X-Orvek-Peer-Id", peerID);
  return r;
}

struct Answer {
  int status = 0;
  Json body;
};

// Runs a handler of the area and reads its answer.
template <class F>
Answer answerOf(F&& handler) {
  frame::test_support::FakeWriter w;
  handler(w);
  return {w.status(), parseJSON(w.body)};
}

// An ML-DSA-65 key pair from a one-byte seed.
struct NodeKey {
  std::vector<uint8_t> seed, pk, sk;
  explicit NodeKey(uint8_t b)
      : seed(32, b), pk(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES), sk(QOR_PQ_MLDSA65_SECRET_KEY_BYTES) {
    qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), sk.data());
  }
  std::string publicKey() const { return frame::encodeBase64URLRaw(pk); }
  // The hex signature of the text.
  std::string sign(const std::string& text) const {
    std::vector<uint8_t> sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
    size_t len = 0;
    EXPECT_EQ(qor_pq_mldsa65_sign_deterministic(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                                sk.data(), sig.data(), &len),
              0);
    sig.resize(len);
    return platform::crypto::hexEncode(platform::crypto::ByteView(sig));
  }
};

// The ledger App of the certified apply tests with the peer routes' settings:
// peers named by their header alone unless a test turns proofs on.
class RoundsTest : public CertifiedTest {
 protected:
  void openRounds(const std::string& name) {
    openCertified(name);
    env_.set("RELAY_PEER_SIGNATURE_ENFORCE", "0");
  }
  // Votes checked by lattix against the keys of the registry.
  void enforceSignatures() {
    env_.set("RELAY_PEER_SIGNATURE_ENFORCE", "1");
    app_.cfg.PQ.Path = LATTIX_BINARY_PATH;
    app_.cfg.PQ.Configured = true;
    app_.cfg.PQ.RequestLimit = std::chrono::seconds(20);
    app_.traffic = traffic::newState(app_.cfg);
  }
  template <class H>
  Answer post(H handler, const std::string& body, const std::string& peer = "peer-1") {
    const Json payload = parseJSON(body);
    auto req = peerRequest(peer);
    return answerOf([&](auto& w) { handler(app_, w, req, payload, frame::Instant()); });
  }
};

}  // namespace meshd::rounds::test_support
