// The peer-signature proof over real HTTP: a relay's signed call reaches a
// server whose handler names the calling peer with relayPeerIDWithProof, against
// a registry in a real PostgreSQL database and signatures checked by lattix.
// No node route asks for a peer identity yet, so the handler here stands in for
// one; the request it reads is the server's own parse of what went over the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/traffic/peer_proof.h"
#include "meshd/traffic/traffic.h"
#include "platform/db/pool.h"
#include "platform/db/testing.h"
#include "platform/http/client.h"
#include "platform/http/test_util.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
namespace traffic = meshd::traffic;
namespace http = platform::http;

struct NodeKey {
  std::vector<uint8_t> seed, pk, sk;
  explicit NodeKey(uint8_t b)
      : seed(32, b), pk(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES), sk(QOR_PQ_MLDSA65_SECRET_KEY_BYTES) {
    qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), sk.data());
  }
};

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class PeerProofOverHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("RELAY_PEER_SIGNATURE_ENFORCE");
    auto url = platform::db::testing::freshDatabase("peer_proof_http");
    ASSERT_TRUE(url.has_value()) << url.error().message();
    auto pool = platform::db::Pool::create(*url);
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    app_.pool = std::move(*pool);
    app_.cfg.PQ.Path = LATTIX_BINARY_PATH;
    app_.cfg.PQ.Configured = true;
    app_.cfg.PQ.Daemon = true;
    app_.cfg.PQ.PoolSize = 2;
    app_.cfg.PQ.RequestLimit = 10s;
    traffic::ensureAdmissionShield(app_);

    // The calling relay, registered with its key after a verified challenge.
    auto ctx = platform::Context().with_timeout(10s);
    auto conn = app_.hotPool()->acquire(ctx);
    ASSERT_TRUE(conn) << conn.error().message();
    auto r = conn->exec(
        ctx,
        "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey,"
        " base_url, status, challenge_status) VALUES ('node-a', 'relay', $1, $1, $2, $3, 'active',"
        " 'verified')",
        {std::string(32, 'A'), meshd::frame::encodeBase64URLRaw(relay_.pk), "https://relay-a.test/"});
    ASSERT_TRUE(r) << r.error().message();

    server_ =
        std::make_unique<http::testing::TestServer>([this](http::Request& req, http::ResponseWriter& w) {
          auto peer = traffic::relayPeerIDWithProof(app_, req);
          if (!peer.found) {
            w.write_header(401);
            w.write("peer identity header is required");
            return;
          }
          w.write(peer.id);
        });
  }
  void TearDown() override { server_.reset(); }

  http::ClientResponse send(const std::string& target, const std::string& body,
                            const http::Headers& headers) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = server_->url(target);
    req.body = body;
    req.headers = headers;
    req.timeout = 30s;
    auto r = client_.do_request(req);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : http::ClientResponse{};
  }

  http::Headers signedHeaders(const NodeKey& key, const std::string& target, const std::string& body,
                              int64_t ts) {
    auto h = traffic::signPeerRequest(key.sk, peer_, "POST", target, ts, body);
    EXPECT_TRUE(h) << h.error().message();
    http::Headers out;
    if (h) h->applyTo(out);
    return out;
  }

  meshd::frame::App app_;
  NodeKey relay_{0x61};
  const std::string peer_ = meshd::frame::stableRelayPeerID("https://relay-a.test");
  std::unique_ptr<http::testing::TestServer> server_;
  http::Client client_;
};

TEST_F(PeerProofOverHTTP, SignedCallIsAcceptedAndEveryForgeryRefused) {
  const std::string target = "/sync/push?since=42&limit=10";
  const std::string body = R"({"events":[{"id":"e1"}]})";
  const int64_t now = unixNow();

  auto good = signedHeaders(relay_, target, body, now);
  auto accepted = send(target, body, good);
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.body, peer_);

  http::Headers unsigned_;
  unsigned_.set("X-Orvek-Peer-Id", peer_);
  NodeKey stranger(0x62);
  struct Case {
    const char* name;
    std::string target, body;
    http::Headers headers;
  } refused[] = {
      {"replayed", target, body, good},
      {"unsigned", target, body, unsigned_},
      {"stale timestamp", target, body, signedHeaders(relay_, target, body, now - 3600)},
      {"signed by an unregistered key", target, body, signedHeaders(stranger, target, body, now)},
      {"another body under the signature", target, R"({"events":[]})",
       signedHeaders(relay_, target, body, now - 1)},
      {"another query under the signature", "/sync/push?since=0&limit=10", body,
       signedHeaders(relay_, target, body, now - 2)},
  };
  for (const auto& c : refused) {
    auto a = send(c.target, c.body, c.headers);
    EXPECT_EQ(a.status, 401) << c.name << ": " << a.body;
  }

  // Fresh signatures of the registered relay keep being accepted.
  auto later = send(target, body, signedHeaders(relay_, target, body, now - 3));
  EXPECT_EQ(later.status, 200) << later.body;
}

}  // namespace
}  // namespace meshd_test
