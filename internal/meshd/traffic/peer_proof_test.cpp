#include "meshd/traffic/peer_proof.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/traffic/state.h"
#include "meshd/traffic/traffic.h"
#include "platform/crypto/digest.h"
#include "platform/db/pool.h"
#include "platform/db/testing.h"

namespace meshd::traffic {
namespace {

using namespace std::chrono_literals;
using frame::test_support::EnvGuard;

struct NodeKey {
  Bytes seed, pk, sk;
  explicit NodeKey(uint8_t b)
      : seed(32, b), pk(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES), sk(QOR_PQ_MLDSA65_SECRET_KEY_BYTES) {
    qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), sk.data());
  }
  std::string transport() const { return frame::encodeBase64URLRaw(ByteView(pk)); }
};

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

platform::http::Request request(std::string method, std::string target, std::string body) {
  platform::http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  EXPECT_TRUE(platform::http::parse_target(req));
  req.body = std::move(body);
  return req;
}

// --- signing -------------------------------------------------------------------------

TEST(PeerRequestSigning, TextNamesEveryPartOfTheRequest) {
  EXPECT_EQ(peerRequestSigningText("0123abcd", "POST", "/sync/pull?since=5&x=%20", 1700000000, "abc"),
            "OrvekPeerRequestV1|peer=0123abcd|method=POST|path=/sync/pull?since=5&x=%20|timestamp=1700000000"
            "|body_sha3=3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(peerRequestSigningText("p", "GET", "/", -1, ""),
            "OrvekPeerRequestV1|peer=p|method=GET|path=/|timestamp=-1"
            "|body_sha3=a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
}

TEST(PeerRequestSigning, SignsWithSeedOrExpandedKey) {
  NodeKey k(0x31);
  auto fromSeed = signPeerRequest(k.seed, "peer-1", "POST", "/a?b=1", 1700000000, "{}");
  auto fromKey = signPeerRequest(k.sk, "peer-1", "POST", "/a?b=1", 1700000000, "{}");
  ASSERT_TRUE(fromSeed) << fromSeed.error().message();
  ASSERT_TRUE(fromKey) << fromKey.error().message();
  EXPECT_EQ(fromSeed->signature, fromKey->signature);  // deterministic signing
  EXPECT_EQ(fromSeed->peerID, "peer-1");
  EXPECT_EQ(fromSeed->timestamp, "1700000000");
  EXPECT_EQ(fromSeed->signature.size(), 2u * QOR_PQ_MLDSA65_SIGNATURE_BYTES);

  auto sig = platform::crypto::hexDecode(fromSeed->signature);
  ASSERT_TRUE(sig);
  const std::string text = peerRequestSigningText("peer-1", "POST", "/a?b=1", 1700000000, "{}");
  EXPECT_EQ(qor_pq_mldsa65_verify(reinterpret_cast<const uint8_t*>(text.data()), text.size(), sig->data(),
                                  sig->size(), k.pk.data()),
            0);

  platform::http::Headers h;
  fromSeed->applyTo(h);
  EXPECT_EQ(h.get("X-Orvek-Peer-Id"), "peer-1");
  EXPECT_EQ(h.get("X-Orvek-Peer-Timestamp"), "1700000000");
  EXPECT_EQ(h.get("X-Orvek-Peer-Signature"), fromSeed->signature);

  for (std::size_t bad : {0u, 31u, 33u, 4031u}) {
    auto r = signPeerRequest(Bytes(bad, 1), "p", "GET", "/", 1, "");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), platform::ErrorCode::InvalidArgument);
  }
}

// --- replay cache -----------------------------------------------------------------------

TEST(PeerReplayCache, RemembersUntilTheWindowHasPassed) {
  using R = PeerReplayCache::Remember;
  PeerReplayCache c(2);
  EXPECT_FALSE(c.seen("a", 100));
  EXPECT_EQ(c.remember("a", 160, 100), R::Added);
  EXPECT_TRUE(c.seen("a", 160));
  EXPECT_EQ(c.remember("a", 170, 150), R::Seen);
  EXPECT_FALSE(c.seen("a", 161));
  EXPECT_EQ(c.remember("b", 200, 150), R::Added);
  // Full of live entries: nothing live is forgotten, the newcomer is refused.
  EXPECT_EQ(c.remember("c", 200, 150), R::Full);
  EXPECT_TRUE(c.seen("a", 150));
  // Once "a" has expired its place is free again.
  EXPECT_EQ(c.remember("c", 230, 170), R::Added);
  EXPECT_EQ(c.size(), 2u);
  EXPECT_FALSE(c.seen("a", 170));
  // An expired entry may be taken again.
  EXPECT_EQ(c.remember("b", 300, 250), R::Added);
  EXPECT_TRUE(c.seen("b", 290));
}

// --- proof against the registry -----------------------------------------------------------

class PeerProofDB : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("RELAY_PEER_SIGNATURE_ENFORCE");
    env_.unset("RELAY_MLDSA_VERIFY_CACHE_TTL");
    auto url = platform::db::testing::freshDatabase("peer_proof");
    ASSERT_TRUE(url.has_value()) << url.error().message();
    auto pool = platform::db::Pool::create(*url);
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    app_.pool = std::move(*pool);
    app_.cfg.PQ.Path = LATTIX_BINARY_PATH;
    app_.cfg.PQ.Configured = true;
    app_.cfg.PQ.Daemon = true;
    app_.cfg.PQ.PoolSize = 2;
    app_.cfg.PQ.RequestLimit = 10s;
    ensureAdmissionShield(app_);
  }

  void addNode(const std::string& id, const std::string& type, const std::string& baseURL,
               const std::string& key, const std::string& status, const std::string& challenge) {
    auto c = platform::Context().with_timeout(10s);
    auto conn = app_.hotPool()->acquire(c);
    ASSERT_TRUE(conn) << conn.error().message();
    auto r = conn->exec(
        c,
        "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey,"
        " base_url, status, challenge_status) VALUES ($1, $2, $3, $3, $4, $5, $6, $7)",
        {id, type, std::string(32, 'W'), key, baseURL, status, challenge});
    ASSERT_TRUE(r) << r.error().message();
  }

  platform::http::Request signedRequest(const NodeKey& key, const std::string& peer, int64_t ts,
                                        const std::string& method = "POST",
                                        const std::string& target = "/sync/push?batch=1",
                                        const std::string& body = R"({"events":[]})") {
    auto req = request(method, target, body);
    auto h = signPeerRequest(key.sk, peer, method, target, ts, body);
    EXPECT_TRUE(h) << h.error().message();
    if (h) h->applyTo(req.headers);
    return req;
  }

  PeerProofVerdict check(const platform::http::Request& req, const std::string& peer, int64_t now) {
    return checkPeerRequestProof(app_, platform::Context().with_timeout(30s), req, peer, now);
  }

  EnvGuard env_;
  frame::App app_;
};

TEST_F(PeerProofDB, KeysComeOnlyFromVerifiedLiveRelaysOfThatURL) {
  NodeKey a(1), b(2), pendingKey(3), removedKey(4), storageKey(5), otherKey(6);
  const std::string peer = frame::stableRelayPeerID("https://relay-a.test");
  addNode("n1", "relay", "https://relay-a.test/", a.transport(), "active", "verified");
  // Another spelling of the same URL, the key in hex.
  addNode("n2", "relay", "relay-a.test/peer/", platform::crypto::hexEncode(ByteView(b.pk)), "syncing",
          "verified");
  // Someone's join for the same URL that never proved ownership.
  addNode("n3", "relay", "https://relay-a.test", pendingKey.transport(), "pending", "pending");
  addNode("n4", "relay", "https://relay-a.test", removedKey.transport(), "removed", "verified");
  addNode("n5", "relay", "https://relay-a.test", otherKey.transport(), "blocked", "verified");
  addNode("n6", "storage", "https://relay-a.test", storageKey.transport(), "active", "verified");
  addNode("n7", "relay", "https://relay-b.test", otherKey.transport(), "active", "verified");
  addNode("n8", "relay", "https://relay-a.test", "not-a-key", "active", "verified");
  addNode("n9", "relay", "ftp://relay-a.test", otherKey.transport(), "active", "verified");
  addNode("n10", "relay", "https://relay-a.test", a.transport(), "paused", "verified");  // duplicate key

  auto keys = registeredRelaySignKeys(app_, platform::Context().with_timeout(10s), peer);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(*keys, (std::vector<Bytes>{a.pk, b.pk}));

  // A URL without a normal form shares the id of the empty text; it names nobody.
  auto none =
      registeredRelaySignKeys(app_, platform::Context().with_timeout(10s), frame::stableRelayPeerID(""));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(PeerProofDB, VerdictsForEachKindOfRequest) {
  NodeKey relay(7), stranger(8), squatter(9);
  const std::string peer = frame::stableRelayPeerID("https://relay-a.test");
  const std::string strangerPeer = frame::stableRelayPeerID("https://stranger.test");
  addNode("relay-a", "relay", "https://relay-a.test", relay.transport(), "active", "verified");
  addNode("squat", "relay", "https://relay-a.test/", squatter.transport(), "pending", "pending");
  const int64_t now = unixNow();

  auto withHeader = [](platform::http::Request req, const char* name, const std::string& value) {
    req.headers.set(name, value);
    return req;
  };
  auto withoutHeader = [](platform::http::Request req, const char* name) {
    req.headers.del(name);
    return req;
  };
  auto tampered = [](platform::http::Request req, auto change) {
    change(req);
    return req;
  };
  const auto good = signedRequest(relay, peer, now);
  auto sigHex = good.header("X-Orvek-Peer-Signature");

  struct Case {
    const char* name;
    platform::http::Request req;
    std::string peer;
    PeerProofVerdict want;
  } cases[] = {
      {"signed by the registered key", good, peer, PeerProofVerdict::Accepted},
      {"the same request again", good, peer, PeerProofVerdict::Replayed},
      {"upper-case hex of the same signature",
       withHeader(good, "X-Orvek-Peer-Signature",
                  [&] {
                    std::string s = sigHex;
                    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                    return s;
                  }()),
       peer, PeerProofVerdict::Replayed},
      {"at the edge of the window", signedRequest(relay, peer, now - 60), peer, PeerProofVerdict::Accepted},
      {"ahead at the edge", signedRequest(relay, peer, now + 60), peer, PeerProofVerdict::Accepted},
      {"stale", signedRequest(relay, peer, now - 61), peer, PeerProofVerdict::StaleTimestamp},
      {"from the future", signedRequest(relay, peer, now + 61), peer, PeerProofVerdict::StaleTimestamp},
      {"unsigned", request("POST", "/sync/push", "{}"), peer, PeerProofVerdict::MissingProof},
      {"no timestamp", withoutHeader(signedRequest(relay, peer, now - 1), "X-Orvek-Peer-Timestamp"), peer,
       PeerProofVerdict::MissingProof},
      {"timestamp not a number",
       withHeader(signedRequest(relay, peer, now - 2), "X-Orvek-Peer-Timestamp", "12s"), peer,
       PeerProofVerdict::BadTimestamp},
      {"signature not hex", withHeader(good, "X-Orvek-Peer-Signature", "zz"), peer,
       PeerProofVerdict::BadSignatureEncoding},
      {"signed by a key the registry does not hold", signedRequest(stranger, peer, now - 3), peer,
       PeerProofVerdict::SignatureInvalid},
      {"signed by an unproven join's key", signedRequest(squatter, peer, now - 4), peer,
       PeerProofVerdict::SignatureInvalid},
      {"a peer the registry does not know", signedRequest(stranger, strangerPeer, now - 5), strangerPeer,
       PeerProofVerdict::UnknownPeer},
      {"body changed", tampered(signedRequest(relay, peer, now - 6), [](auto& r) { r.body += " "; }), peer,
       PeerProofVerdict::SignatureInvalid},
      {"query changed",
       tampered(signedRequest(relay, peer, now - 7),
                [](auto& r) {
                  r.target = "/sync/push?batch=2";
                  (void)platform::http::parse_target(r);
                }),
       peer, PeerProofVerdict::SignatureInvalid},
      {"method changed", tampered(signedRequest(relay, peer, now - 8), [](auto& r) { r.method = "PUT"; }),
       peer, PeerProofVerdict::SignatureInvalid},
      {"timestamp changed",
       withHeader(signedRequest(relay, peer, now - 9), "X-Orvek-Peer-Timestamp", std::to_string(now - 10)),
       peer, PeerProofVerdict::SignatureInvalid},
      {"signed for another peer id", signedRequest(relay, strangerPeer, now - 11), peer,
       PeerProofVerdict::SignatureInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peerProofVerdictText(check(c.req, c.peer, now)), peerProofVerdictText(c.want)) << c.name;
  }

  // A refused request does not burn its signature: the genuine one still passes.
  const auto genuine = signedRequest(relay, peer, now - 12);
  auto forged = genuine;
  forged.body = "other";
  EXPECT_EQ(check(forged, peer, now), PeerProofVerdict::SignatureInvalid);
  EXPECT_EQ(check(genuine, peer, now), PeerProofVerdict::Accepted);
}

TEST_F(PeerProofDB, RelayPeerIDWithProof) {
  NodeKey relay(10), stranger(11);
  const std::string peer = frame::stableRelayPeerID("https://relay-c.test");
  addNode("relay-c", "relay", "https://relay-c.test", relay.transport(), "active", "verified");
  const int64_t now = unixNow();

  auto found = relayPeerIDWithProof(app_, signedRequest(relay, peer, now));
  EXPECT_TRUE(found.found);
  EXPECT_EQ(found.id, peer);

  struct Case {
    const char* name;
    platform::http::Request req;
  } refused[] = {
      {"unsigned",
       [&] {
         auto r = request("GET", "/peer/x", "");
         r.headers.set("X-Orvek-Peer-Id", peer);
         return r;
       }()},
      {"stale", signedRequest(relay, peer, now - 120)},
      {"unregistered key", signedRequest(stranger, peer, now)},
      {"no peer header", request("GET", "/peer/x", "")},
  };
  for (const auto& c : refused) {
    auto r = relayPeerIDWithProof(app_, c.req);
    EXPECT_FALSE(r.found) << c.name;
    EXPECT_EQ(r.id, "") << c.name;
  }

  // Development mode takes the claim as it stands.
  env_.set("RELAY_PEER_SIGNATURE_ENFORCE", " 0 ");
  auto claimed = request("GET", "/peer/x", "");
  claimed.headers.set("X-Relay-Peer-Id", "someone");
  EXPECT_EQ(relayPeerIDWithProof(app_, claimed).id, "someone");
  EXPECT_EQ(relayPeerIDWithProof(app_, request("GET", "/peer/x", "")).id, "unsigned-peer");
}

TEST_F(PeerProofDB, NoTrafficStateOrRegistryMeansNoPeer) {
  NodeKey relay(12);
  const std::string peer = frame::stableRelayPeerID("https://relay-d.test");
  const int64_t now = unixNow();
  // The table is there but has no row for this peer.
  EXPECT_EQ(check(signedRequest(relay, peer, now), peer, now), PeerProofVerdict::UnknownPeer);

  frame::App bare;  // neither database nor traffic state
  EXPECT_EQ(checkPeerRequestProof(bare, platform::Context().with_timeout(5s),
                                  signedRequest(relay, peer, now - 1), peer, now),
            PeerProofVerdict::VerifierUnavailable);
  ensureAdmissionShield(bare);
  EXPECT_EQ(checkPeerRequestProof(bare, platform::Context().with_timeout(5s),
                                  signedRequest(relay, peer, now - 2), peer, now),
            PeerProofVerdict::LookupFailed);
}

}  // namespace
}  // namespace meshd::traffic
