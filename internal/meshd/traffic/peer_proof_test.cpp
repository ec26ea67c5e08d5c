/*
 * Tests the peer proof from its signing text up to the peer id a route receives. The first tests
 * need neither database nor verifier: they pin the text, the nonce form, the signatures and the
 * replay cache with made-up times. The PeerProofDB tests insert relays into a fresh database, sign
 * requests with keys derived from small numbers and compare verdicts. Most of them pass the time
 * in, so the window can be crossed without waiting; relayPeerIDWithProof reads the real clock.
 * Requests checked within one test share one replay cache, so their order matters.
 */
#include "meshd/traffic/peer_proof.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <set>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/traffic/state.h"
#include "meshd/traffic/traffic.h"
#include "platform/crypto/digest.h"
#include "platform/db/pool.h"
#include "platform/db/testing/testing.h"

namespace meshd::traffic {
namespace {

using namespace std::chrono_literals;
using frame::test_support::EnvGuard;

// A key pair from a seed of 32 equal bytes, so a number gives the same key in each run. The
// buffers get their full size in the initialiser list because the bridge writes to them through
// raw pointers.
struct NodeKey {
  Bytes seed, pk, sk;
  explicit NodeKey(uint8_t b)
      : seed(32, b), pk(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES), sk(QOR_PQ_MLDSA65_SECRET_KEY_BYTES) {
    qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), sk.data());
  }
  // The text form stored in sign_pubkey. The registry reader takes hex as well, which the key
  // lookup test uses for one row.
  std::string transport() const { return frame::encodeBase64URLRaw(ByteView(pk)); }
};

// Real time in whole seconds, the unit of the signed timestamp.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A distinct, well-formed nonce per number.
std::string nonceOf(uint64_t n) {
  // Zero-padded to 32 lower-case digits: 0xabc becomes 29 zeros followed by abc.
  return fmt::format("{:032x}", n);
}

// The target is parsed after it is set, so the request's parsed parts agree with it. EXPECT is
// used since ASSERT cannot stand in a function that returns a value.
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
  // The expected text is written out, not rebuilt with the code under test, so a changed label,
  // order or separator shows up here. The query keeps its %20 undecoded.
  EXPECT_EQ(peerRequestSigningText({.peerID = "0123abcd",
                                    .receiverID = "feed0001",
                                    .method = "POST",
                                    .pathAndQuery = "/sync/pull?since=5&x=%20",
                                    .timestamp = 1700000000,
                                    .nonce = "00112233445566778899aabbccddeeff"},
                                   "abc"),
            "OrvekPeerRequestV2|peer=0123abcd|to=feed0001|method=POST|path=/sync/pull?since=5&x=%20"
            "|timestamp=1700000000|nonce=00112233445566778899aabbccddeeff"
            "|body_sha3=3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  // The text builder checks nothing: a negative time and a missing nonce are written as they are,
  // and an empty body still gets a hash. Refusing a bad nonce is the job of signPeerRequest.
  EXPECT_EQ(
      peerRequestSigningText(
          {.peerID = "p", .receiverID = "r", .method = "GET", .pathAndQuery = "/", .timestamp = -1}, ""),
      "OrvekPeerRequestV2|peer=p|to=r|method=GET|path=/|timestamp=-1|nonce="
      "|body_sha3=a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
}

// Checks the accepted form first and then that generated nonces have it.
TEST(PeerRequestSigning, NonceIsThirtyTwoLowerCaseHexDigits) {
  // The refused cases differ from the valid one in a single respect: case, one digit fewer, one
  // more, a letter past f, or a leading blank. The check itself does not trim.
  struct Case {
    std::string nonce{};
    bool valid;
  } cases[] = {
      {"00112233445566778899aabbccddeeff", true},
      {"00112233445566778899AABBCCDDEEFF", false},  // one spelling per nonce
      {"00112233445566778899aabbccddeef", false},
      {"00112233445566778899aabbccddeeff0", false},
      {"00112233445566778899aabbccddeefg", false},
      {" 0112233445566778899aabbccddeeff", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validPeerRequestNonce(c.nonce), c.valid) << c.nonce;

  // A set drops repeats, so 64 entries after 64 draws mean that no two were equal. With 16 random
  // bytes each, a chance repeat is out of the question in practice.
  std::set<std::string> drawn;
  for (int i = 0; i < 64; ++i) {
    auto n = newPeerRequestNonce();
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_TRUE(validPeerRequestNonce(*n)) << *n;
    drawn.insert(*n);
  }
  EXPECT_EQ(drawn.size(), 64u);
}

// Covers both accepted key forms, what the signature binds, the headers, and the refusal of bad
// keys and nonces.
TEST(PeerRequestSigning, SignsWithSeedOrExpandedKey) {
  NodeKey k(0x31);
  const PeerRequestClaim claim{.peerID = "peer-1",
                               .receiverID = "peer-2",
                               .method = "POST",
                               .pathAndQuery = "/a?b=1",
                               .timestamp = 1700000000,
                               .nonce = "0123456789abcdef0123456789abcdef"};
  auto fromSeed = signPeerRequest(k.seed, claim, "{}");
  auto fromKey = signPeerRequest(k.sk, claim, "{}");
  ASSERT_TRUE(fromSeed) << fromSeed.error().message();
  ASSERT_TRUE(fromKey) << fromKey.error().message();
  // Equality holds only because signing adds no randomness; a randomised signer would give two
  // different valid signatures here.
  EXPECT_EQ(fromSeed->signature, fromKey->signature);  // deterministic signing
  EXPECT_EQ(fromSeed->peerID, "peer-1");
  EXPECT_EQ(fromSeed->timestamp, "1700000000");
  EXPECT_EQ(fromSeed->nonce, "0123456789abcdef0123456789abcdef");
  // Two hex digits for each signature byte.
  EXPECT_EQ(fromSeed->signature.size(), 2u * QOR_PQ_MLDSA65_SIGNATURE_BYTES);

  auto sig = platform::crypto::hexDecode(fromSeed->signature);
  ASSERT_TRUE(sig);
  // Goes straight to the bridge, where 0 means valid, so the signature is tested apart from the
  // request checker. The text is rebuilt from the given claim, and a changed claim must fail.
  auto verifies = [&](const PeerRequestClaim& c) {
    const std::string text = peerRequestSigningText(c, "{}");
    return qor_pq_mldsa65_verify(reinterpret_cast<const uint8_t*>(text.data()), text.size(), sig->data(),
                                 sig->size(), k.pk.data()) == 0;
  };
  EXPECT_TRUE(verifies(claim));
  auto otherReceiver = claim;
  otherReceiver.receiverID = "peer-3";
  EXPECT_FALSE(verifies(otherReceiver));
  auto otherNonce = claim;
  // Differs from the signed nonce in its last digit only, e in place of f.
  otherNonce.nonce = "0123456789abcdef0123456789abcdee";
  EXPECT_FALSE(verifies(otherNonce));

  platform::http::Headers h;
  // The header names are spelled out below instead of using the constants, so renaming one on the
  // wire fails the test.
  fromSeed->applyTo(h);
  EXPECT_EQ(h.get("X-Orvek-Peer-Id"), "peer-1");
  EXPECT_EQ(h.get("X-Orvek-Peer-Timestamp"), "1700000000");
  EXPECT_EQ(h.get("X-Orvek-Peer-Nonce"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(h.get("X-Orvek-Peer-Signature"), fromSeed->signature);

  // The lengths lie beside the two accepted sizes, 32 and 4032, plus the empty key. Each has to be
  // refused as the caller's mistake, not as an internal error.
  for (std::size_t bad : {0u, 31u, 33u, 4031u}) {
    auto r = signPeerRequest(Bytes(bad, 1), claim, "");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), platform::ErrorCode::InvalidArgument);
  }
  // Empty, upper case and too short: the key is good, so the refusal comes from the nonce alone.
  for (std::string_view nonce : {"", "0123456789ABCDEF0123456789ABCDEF", "abc"}) {
    auto badNonce = claim;
    badNonce.nonce = nonce;
    auto r = signPeerRequest(k.sk, badNonce, "");
    ASSERT_FALSE(r) << nonce;
    EXPECT_EQ(r.error().code(), platform::ErrorCode::InvalidArgument);
  }
}

// --- replay cache -----------------------------------------------------------------------

TEST(PeerReplayCache, RemembersUntilTheWindowHasPassed) {
  using R = PeerReplayCache::Remember;
  // Two slots are enough to reach the full state by hand. The times are plain numbers and may step
  // back between calls, since the cache reads no clock.
  PeerReplayCache c(2);
  EXPECT_FALSE(c.seen("a", 100));
  EXPECT_EQ(c.remember("a", 160, 100), R::Added);
  // 160 is the expiry second and still counts.
  EXPECT_TRUE(c.seen("a", 160));
  // The entry for "a" is live at 150, so the offered expiry of 170 is dropped.
  EXPECT_EQ(c.remember("a", 170, 150), R::Seen);
  // Would be true if the refused call had moved the expiry from 160 to 170.
  EXPECT_FALSE(c.seen("a", 161));
  EXPECT_EQ(c.remember("b", 200, 150), R::Added);
  // Full of live entries: nothing live is forgotten, the newcomer is refused.
  EXPECT_EQ(c.remember("c", 200, 150), R::Full);
  // The refused newcomer has not pushed out "a", which is live until 160.
  EXPECT_TRUE(c.seen("a", 150));
  // Once "a" has expired its place is free again.
  EXPECT_EQ(c.remember("c", 230, 170), R::Added);
  // At 170 the sweep removed "a", which expired at 160, and kept "b", which lasts until 200. With
  // "c" added there are two again.
  EXPECT_EQ(c.size(), 2u);
  EXPECT_FALSE(c.seen("a", 170));
  // An expired entry may be taken again.
  EXPECT_EQ(c.remember("b", 300, 250), R::Added);
  // "b" ended at 200, so at 250 it was renewed in place up to 300, with no need for a free slot.
  EXPECT_TRUE(c.seen("b", 290));
}

// Two peers may draw the same nonce without blocking each other, so both parts have to change the
// key.
TEST(PeerReplayCache, KeyIsThePeerAndItsNonce) {
  const std::string n = nonceOf(1);
  EXPECT_EQ(PeerReplayCache::key("p1", n), PeerReplayCache::key("p1", n));
  EXPECT_NE(PeerReplayCache::key("p1", n), PeerReplayCache::key("p2", n));
  EXPECT_NE(PeerReplayCache::key("p1", n), PeerReplayCache::key("p1", nonceOf(2)));
}

// --- proof against the registry -----------------------------------------------------------

constexpr const char* kSelfURL = "https://relay-self.test";

// Gives each test its own app with an empty registry, a verifier and a replay cache. Helpers
// insert nodes, build signed requests and check them at a chosen time.
class PeerProofDB : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings from the developer's shell would change the outcome: the enforce switch can turn
    // proofs off, and the three URL variables could give this node a base URL.
    env_.unset("RELAY_PEER_SIGNATURE_ENFORCE");
    env_.unset("RELAY_MLDSA_VERIFY_CACHE_TTL");
    for (auto k : {"RELAY_PUBLIC_URL", "APP_URL", "LOCAL_URL"}) env_.unset(k);
    auto url = platform::db::testing::freshDatabase("peer_proof");
    ASSERT_TRUE(url.has_value()) << url.error().message();
    auto pool = platform::db::Pool::create(*url);
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    app_.pool = std::move(*pool);
    // Signature checks run through the lattix program, so the verdict tests need it at this path.
    app_.cfg.PQ.Path = LATTIX_BINARY_PATH;
    app_.cfg.PQ.Configured = true;
    app_.cfg.PQ.Daemon = true;
    app_.cfg.PQ.PoolSize = 2;
    app_.cfg.PQ.RequestLimit = 10s;
    // Creates app_.traffic with its replay cache. Without it each well-formed request would end in
    // VerifierUnavailable.
    ensureAdmissionShield(app_);
  }

  // status and challenge are separate arguments because the registry queries test both. A failed
  // ASSERT leaves this helper only, and the calling test goes on.
  void addNode(const std::string& id, const std::string& type, const std::string& baseURL,
               const std::string& key, const std::string& status, const std::string& challenge) {
    auto c = platform::Context().with_timeout(10s);
    auto conn = app_.hotPool()->acquire(c);
    ASSERT_TRUE(conn) << conn.error().message();
    // $3 stands twice, so the owner and node wallet columns get the same filler text.
    auto r = conn->exec(
        c,
        "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey,"
        " base_url, status, challenge_status) VALUES ($1, $2, $3, $3, $4, $5, $6, $7)",
        {id, type, std::string(32, 'W'), key, baseURL, status, challenge});
    ASSERT_TRUE(r) << r.error().message();
  }

  // What a signed request names; each field has the value of an honest call to this node.
  struct Signed {
    // Tests have to set the time: the default 0 lies far outside the window of any real clock.
    int64_t ts = 0;
    std::string nonce{};
    std::string to = frame::stableRelayPeerID(kSelfURL);
    std::string method = "POST";
    std::string target = "/sync/push?batch=1";
    std::string body = R"({"events":[]})";
  };

  // Takes the fields by value so that it can fill in a nonce. The counter starts at 1, so a nonce
  // picked by hand, such as 0x77, must lie beyond what the counter reaches within the test, or an
  // unrelated case would be reported as replayed.
  platform::http::Request signedRequest(const NodeKey& key, const std::string& peer, Signed s) {
    if (s.nonce.empty()) s.nonce = nonceOf(++nonces_);
    auto req = request(s.method, s.target, s.body);
    auto h = signPeerRequest(key.sk,
                             {.peerID = peer,
                              .receiverID = s.to,
                              .method = s.method,
                              .pathAndQuery = s.target,
                              .timestamp = s.ts,
                              .nonce = s.nonce},
                             s.body);
    EXPECT_TRUE(h) << h.error().message();
    // If signing failed, the request goes back without headers and the test has already been
    // marked as failed.
    if (h) h->applyTo(req.headers);
    return req;
  }

  // The time is a parameter, so a test can move past the window at once. Passing "" as self plays
  // a node without a base URL.
  PeerProofVerdict check(const platform::http::Request& req, const std::string& peer, int64_t now,
                         PeerStanding standing = PeerStanding::Active,
                         const std::string& self = frame::stableRelayPeerID(kSelfURL)) {
    return checkPeerRequestProof(app_, platform::Context().with_timeout(30s), req, peer,
                                 {.receiverID = self, .nowUnix = now, .standing = standing});
  }

  EnvGuard env_;
  frame::App app_;
  // Rises with each request that brings no nonce of its own, so two such requests never collide in
  // the cache.
  uint64_t nonces_ = 0;
};

// Puts many rows under one URL, of which few may speak for it, and compares the returned keys for
// both standings.
TEST_F(PeerProofDB, KeysComeOnlyFromVerifiedLiveRelaysOfThatURL) {
  // Keys that must not appear are shared between refused rows: otherKey stands in the blocked row,
  // the row of another URL and the ftp row, so a leak from any of these shows as one extra key.
  NodeKey a(1), b(2), pendingKey(3), removedKey(4), storageKey(5), otherKey(6), pausedKey(13);
  const std::string peer = frame::stableRelayPeerID("https://relay-a.test");
  addNode("n1", "relay", "https://relay-a.test/", a.transport(), "active", "verified");
  // Another spelling of the same URL, the key in hex.
  addNode("n2", "relay", "relay-a.test/peer/", platform::crypto::hexEncode(ByteView(b.pk)), "syncing",
          "verified");
  // Someone's join for the same URL that never proved ownership.
  addNode("n3", "relay", "https://relay-a.test", pendingKey.transport(), "pending", "pending");
  addNode("n4", "relay", "https://relay-a.test", removedKey.transport(), "removed", "verified");
  addNode("n5", "relay", "https://relay-a.test", otherKey.transport(), "blocked", "verified");
  // A storage node at the same URL: the type filter has to keep it out although it is active and
  // verified.
  addNode("n6", "storage", "https://relay-a.test", storageKey.transport(), "active", "verified");
  addNode("n7", "relay", "https://relay-b.test", otherKey.transport(), "active", "verified");
  // Passes the SQL filter but does not decode, so it must be skipped without failing the lookup.
  addNode("n8", "relay", "https://relay-a.test", "not-a-key", "active", "verified");
  // Active and verified as well, but the scheme gives the URL no normal form.
  addNode("n9", "relay", "ftp://relay-a.test", otherKey.transport(), "active", "verified");
  addNode("n10", "relay", "https://relay-a.test", a.transport(), "paused", "verified");  // duplicate key
  addNode("n11", "relay", "https://relay-a.test", pausedKey.transport(), "paused", "verified");
  // Active in name only: the ownership of the URL was never proved.
  addNode("n12", "relay", "https://relay-a.test", pendingKey.transport(), "active", "pending");

  // Registered takes n1, n2 in its other spelling, and the paused n11; n10 repeats the key of n1.
  // Active leaves n1 alone, since n8 has no usable key and n12 never proved its URL.
  struct Case {
    PeerStanding standing;
    std::vector<Bytes> want;
  } cases[] = {
      {PeerStanding::Registered, {a.pk, b.pk, pausedKey.pk}},
      {PeerStanding::Active, {a.pk}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.standing));
    auto keys = registeredRelaySignKeys(app_, platform::Context().with_timeout(10s), peer, c.standing);
    ASSERT_TRUE(keys) << keys.error().message();
    // The queries set no order, so the keys are compared as sets. A set would hide a key returned
    // twice, which is what the size check after it catches.
    EXPECT_EQ(std::set<Bytes>(keys->begin(), keys->end()), std::set<Bytes>(c.want.begin(), c.want.end()));
    EXPECT_EQ(keys->size(), c.want.size());

    // A URL without a normal form shares the id of the empty text; it names nobody.
    auto none = registeredRelaySignKeys(app_, platform::Context().with_timeout(10s),
                                        frame::stableRelayPeerID(""), c.standing);
    // The lookup has to succeed and find nobody; the ftp row would match this id if rows without a
    // normal form were not skipped.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
}

// The same key stands in all four rows, so the answers can differ only through type, status and
// challenge.
TEST_F(PeerProofDB, IsActiveRelayPeer) {
  NodeKey k(20);
  addNode("a", "relay", "https://active.test", k.transport(), "active", "verified");
  addNode("s", "relay", "https://syncing.test", k.transport(), "syncing", "verified");
  addNode("u", "relay", "https://unproven.test", k.transport(), "active", "pending");
  addNode("o", "storage", "https://storage.test", k.transport(), "active", "verified");
  // The first URL carries a path that the row lacks, and still has to lead to the same peer id.
  // The last one has no row at all, which is a plain false and not an error.
  struct Case {
    const char* url;
    bool active;
  } cases[] = {
      {"https://active.test/peer", true}, {"https://syncing.test", false}, {"https://unproven.test", false},
      {"https://storage.test", false},    {"https://nobody.test", false},
  };
  for (const auto& c : cases) {
    auto r = isActiveRelayPeer(app_, platform::Context().with_timeout(10s), frame::stableRelayPeerID(c.url));
    ASSERT_TRUE(r) << c.url << ": " << r.error().message();
    EXPECT_EQ(*r, c.active) << c.url;
  }
  // An app without a database has to report an error; false would claim that the relay was looked
  // up and found inactive.
  frame::App bare;
  auto noDB =
      isActiveRelayPeer(bare, platform::Context().with_timeout(5s), frame::stableRelayPeerID(kSelfURL));
  EXPECT_FALSE(noDB.has_value());
}

// Runs a long table of requests against one registry and one replay cache, then a few sequences in
// which a second request depends on the first.
TEST_F(PeerProofDB, VerdictsForEachKindOfRequest) {
  NodeKey relay(7), stranger(8), squatter(9), second(14), syncing(15);
  const std::string peer = frame::stableRelayPeerID("https://relay-a.test");
  const std::string secondPeer = frame::stableRelayPeerID("https://relay-b.test");
  const std::string syncingPeer = frame::stableRelayPeerID("https://relay-s.test");
  const std::string strangerPeer = frame::stableRelayPeerID("https://stranger.test");
  addNode("relay-a", "relay", "https://relay-a.test", relay.transport(), "active", "verified");
  addNode("relay-b", "relay", "https://relay-b.test", second.transport(), "active", "verified");
  addNode("relay-s", "relay", "https://relay-s.test", syncing.transport(), "syncing", "verified");
  // Claims the URL of relay-a with another key but has proved nothing. Its signature is tried
  // below and must not pass.
  addNode("squat", "relay", "https://relay-a.test/", squatter.transport(), "pending", "pending");
  // Read once and passed to each check, so the cases at 60 and 61 seconds stay exact however long
  // the test takes.
  const int64_t now = unixNow();
  const auto A = PeerStanding::Active;
  const auto R = PeerStanding::Registered;

  // The helpers take the request by value, so the signed original stays unchanged for other cases.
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
  // Used on purpose by several cases to show that replays are judged by peer and nonce together.
  const std::string sharedNonce = nonceOf(0xabc);
  const auto good = signedRequest(relay, peer, {.ts = now, .nonce = sharedNonce});
  const auto sigHex = good.header("X-Orvek-Peer-Signature");

  // The table is run from top to bottom: the first case stores the nonce that the following replay
  // cases meet. Moving them would change their verdicts.
  struct Case {
    const char* name;
    platform::http::Request req;
    std::string peer;
    PeerProofVerdict want;
    PeerStanding standing = PeerStanding::Active;
  } cases[] = {
      {"signed by the registered key", good, peer, PeerProofVerdict::Accepted},
      {"the same request again", good, peer, PeerProofVerdict::Replayed},
      {"upper-case hex of the same signature",
       withHeader(good, "X-Orvek-Peer-Signature",
                  [&] {
                    // Upper-case hex decodes to the same signature bytes. The cache key holds only
                    // the peer and nonce, so respelling the signature does not turn a repeat into
                    // a new request.
                    std::string s = sigHex;
                    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                    return s;
                  }()),
       peer, PeerProofVerdict::Replayed},
      {"another request of the same peer with a used nonce",
       signedRequest(relay, peer, {.ts = now - 1, .nonce = sharedNonce, .target = "/sync/push?batch=9"}),
       peer, PeerProofVerdict::Replayed},
      {"the same nonce from another peer",
       signedRequest(second, secondPeer, {.ts = now, .nonce = sharedNonce}), secondPeer,
       PeerProofVerdict::Accepted},
      {"at the edge of the window", signedRequest(relay, peer, {.ts = now - 60}), peer,
       PeerProofVerdict::Accepted},
      {"ahead at the edge", signedRequest(relay, peer, {.ts = now + 60}), peer, PeerProofVerdict::Accepted},
      {"stale", signedRequest(relay, peer, {.ts = now - 61}), peer, PeerProofVerdict::StaleTimestamp},
      {"from the future", signedRequest(relay, peer, {.ts = now + 61}), peer,
       PeerProofVerdict::StaleTimestamp},
      {"signed for another relay", signedRequest(relay, peer, {.ts = now, .to = secondPeer}), peer,
       PeerProofVerdict::SignatureInvalid},
      {"signed for another spelling of this relay's URL",
       signedRequest(relay, peer, {.ts = now, .to = frame::stableRelayPeerID("relay-self.test/peer/ping")}),
       peer, PeerProofVerdict::Accepted},
      {"unsigned", request("POST", "/sync/push", "{}"), peer, PeerProofVerdict::MissingProof},
      {"no timestamp", withoutHeader(signedRequest(relay, peer, {.ts = now}), "X-Orvek-Peer-Timestamp"), peer,
       PeerProofVerdict::MissingProof},
      {"no nonce", withoutHeader(signedRequest(relay, peer, {.ts = now}), "X-Orvek-Peer-Nonce"), peer,
       PeerProofVerdict::MissingProof},
      {"blank nonce", withHeader(signedRequest(relay, peer, {.ts = now}), "X-Orvek-Peer-Nonce", "  "), peer,
       PeerProofVerdict::MissingProof},
      {"timestamp not a number",
       withHeader(signedRequest(relay, peer, {.ts = now}), "X-Orvek-Peer-Timestamp", "12s"), peer,
       PeerProofVerdict::BadTimestamp},
      {"nonce in upper case",
       withHeader(signedRequest(relay, peer, {.ts = now, .nonce = nonceOf(0xfe)}), "X-Orvek-Peer-Nonce",
                  "000000000000000000000000000000FE"),
       peer, PeerProofVerdict::BadNonce},
      {"nonce too short", withHeader(signedRequest(relay, peer, {.ts = now}), "X-Orvek-Peer-Nonce", "abc123"),
       peer, PeerProofVerdict::BadNonce},
      {"nonce not hex",
       withHeader(signedRequest(relay, peer, {.ts = now}), "X-Orvek-Peer-Nonce", std::string(32, 'z')), peer,
       PeerProofVerdict::BadNonce},
      {"nonce changed",
       withHeader(signedRequest(relay, peer, {.ts = now}), "X-Orvek-Peer-Nonce", nonceOf(0xdead)), peer,
       PeerProofVerdict::SignatureInvalid},
      {"signature not hex",
       withHeader(signedRequest(relay, peer, {.ts = now}), "X-Orvek-Peer-Signature", "zz"), peer,
       PeerProofVerdict::BadSignatureEncoding},
      {"signed by a key the registry does not hold", signedRequest(stranger, peer, {.ts = now}), peer,
       PeerProofVerdict::SignatureInvalid},
      {"signed by an unproven join's key", signedRequest(squatter, peer, {.ts = now}), peer,
       PeerProofVerdict::SignatureInvalid},
      {"a peer the registry does not know", signedRequest(stranger, strangerPeer, {.ts = now}), strangerPeer,
       PeerProofVerdict::UnknownPeer},
      {"a registered relay that is not active, where active is required",
       signedRequest(syncing, syncingPeer, {.ts = now}), syncingPeer, PeerProofVerdict::UnknownPeer, A},
      {"a registered relay that is not active, where registered suffices",
       signedRequest(syncing, syncingPeer, {.ts = now}), syncingPeer, PeerProofVerdict::Accepted, R},
      {"an active relay where registered suffices", signedRequest(relay, peer, {.ts = now}), peer,
       PeerProofVerdict::Accepted, R},
      {"body changed", tampered(signedRequest(relay, peer, {.ts = now}), [](auto& r) { r.body += " "; }),
       peer, PeerProofVerdict::SignatureInvalid},
      {"query changed",
       tampered(signedRequest(relay, peer, {.ts = now}),
                [](auto& r) {
                  // The target is parsed again so that the altered request is consistent in
                  // itself, and the refusal comes from the signature over the old query.
                  r.target = "/sync/push?batch=2";
                  (void)platform::http::parse_target(r);
                }),
       peer, PeerProofVerdict::SignatureInvalid},
      {"method changed", tampered(signedRequest(relay, peer, {.ts = now}), [](auto& r) { r.method = "PUT"; }),
       peer, PeerProofVerdict::SignatureInvalid},
      {"timestamp changed",
       withHeader(signedRequest(relay, peer, {.ts = now - 9}), "X-Orvek-Peer-Timestamp",
                  std::to_string(now - 10)),
       peer, PeerProofVerdict::SignatureInvalid},
      {"signed as another peer", signedRequest(relay, strangerPeer, {.ts = now}), peer,
       PeerProofVerdict::SignatureInvalid},
  };
  // Verdicts are compared through their texts, which are all different, so a failure prints words
  // instead of enum numbers.
  for (const auto& c : cases) {
    EXPECT_EQ(peerProofVerdictText(check(c.req, c.peer, now, c.standing)), peerProofVerdictText(c.want))
        << c.name;
  }

  // A refused request does not burn its nonce: the genuine one still passes.
  const auto genuine = signedRequest(relay, peer, {.ts = now - 12});
  // Keeps the nonce, time and signature of the genuine request, so both have the same cache key.
  auto forged = genuine;
  forged.body = "other";
  // Fails at the signature, before the nonce is recorded; that is why the genuine request passes
  // next.
  EXPECT_EQ(check(forged, peer, now), PeerProofVerdict::SignatureInvalid);
  EXPECT_EQ(check(genuine, peer, now), PeerProofVerdict::Accepted);

  // A used nonce is free again once its signed time has left the window, and
  // then only a fresh time can use it.
  const auto early = signedRequest(relay, peer, {.ts = now, .nonce = nonceOf(0x77)});
  // Stores the nonce until now + 60.
  EXPECT_EQ(check(early, peer, now), PeerProofVerdict::Accepted);
  // The old request is refused for its time, not by the cache: at now + 61 the signed time is one
  // second too old, and that test comes first.
  EXPECT_EQ(check(early, peer, now + 61), PeerProofVerdict::StaleTimestamp);
  // The same nonce under a fresh signed time passes, because the stored entry expired at now + 60
  // and is renewed in place.
  EXPECT_EQ(check(signedRequest(relay, peer, {.ts = now + 61, .nonce = nonceOf(0x77)}), peer, now + 61),
            PeerProofVerdict::Accepted);

  // A node that has no base URL of its own is addressed by nobody.
  EXPECT_EQ(check(signedRequest(relay, peer, {.ts = now}), peer, now, A, ""), PeerProofVerdict::NoOwnPeerID);
}

// Shows what happens at capacity: new calls are refused, and a repeat is still recognised.
TEST_F(PeerProofDB, FullReplayCacheRefusesNewCallsAndForgetsNone) {
  NodeKey relay(16);
  const std::string peer = frame::stableRelayPeerID("https://relay-f.test");
  addNode("relay-f", "relay", "https://relay-f.test", relay.transport(), "active", "verified");
  const int64_t now = unixNow();
  const auto first = signedRequest(relay, peer, {.ts = now});
  // An ASSERT, because the steps below need this nonce to be in the cache.
  ASSERT_EQ(check(first, peer, now), PeerProofVerdict::Accepted);

  // Filled directly; signing and verifying 65536 requests would take far too long.
  PeerReplayCache& cache = app_.traffic->peerReplay;
  // One place is already taken, so the loop adds 65535 entries. They belong to another peer, which
  // shows that the capacity is shared by all peers.
  for (uint64_t i = 0; cache.size() < PeerReplayCache::kDefaultCapacity; ++i) {
    ASSERT_NE(cache.remember(PeerReplayCache::key("filler", nonceOf(i)), now + 60, now),
              PeerReplayCache::Remember::Full);
  }
  // Properly signed, so it gets as far as the final recording and is refused there for lack of
  // room.
  EXPECT_EQ(check(signedRequest(relay, peer, {.ts = now}), peer, now), PeerProofVerdict::ReplayCacheFull);
  // The early look finds the first request before capacity plays a part.
  EXPECT_EQ(check(first, peer, now), PeerProofVerdict::Replayed);
  // The refused call left no entry behind. All the entries expire at now + 60, so the call at now
  // + 61 sweeps them and finds room.
  EXPECT_EQ(cache.size(), PeerReplayCache::kDefaultCapacity);
  // Once the entries' window has passed there is room again.
  EXPECT_EQ(check(signedRequest(relay, peer, {.ts = now + 61}), peer, now + 61), PeerProofVerdict::Accepted);
}

// Tests the form that routes use: the own id comes from the environment, the time from the real
// clock, and the result is a peer id instead of a verdict.
TEST_F(PeerProofDB, RelayPeerIDWithProof) {
  NodeKey relay(10), stranger(11), syncing(17);
  const std::string peer = frame::stableRelayPeerID("https://relay-c.test");
  const std::string syncingPeer = frame::stableRelayPeerID("https://relay-s.test");
  addNode("relay-c", "relay", "https://relay-c.test", relay.transport(), "active", "verified");
  addNode("relay-s", "relay", "https://relay-s.test", syncing.transport(), "syncing", "verified");
  // This node's own URL, in a spelling of its own.
  env_.set("APP_URL", "relay-self.test/");
  // The hook reads the clock itself, so the signed times must be close to real time. The window of
  // 60 seconds leaves room for the cases to run.
  const int64_t now = unixNow();
  const auto A = PeerStanding::Active;
  const auto R = PeerStanding::Registered;

  // Refusals have no reason attached at this level, so each one is expected as the same empty id.
  struct Case {
    const char* name;
    platform::http::Request req;
    PeerStanding standing;
    std::string want;  // "" for no peer
  } cases[] = {
      {"active relay, mutation", signedRequest(relay, peer, {.ts = now}), A, peer},
      {"active relay, registered suffices", signedRequest(relay, peer, {.ts = now}), R, peer},
      {"syncing relay, mutation", signedRequest(syncing, syncingPeer, {.ts = now}), A, ""},
      {"syncing relay, registered suffices", signedRequest(syncing, syncingPeer, {.ts = now}), R,
       syncingPeer},
      {"unsigned",
       [&] {
         // Names a registered relay in the header but signs nothing; the name alone must not be
         // enough.
         auto r = request("GET", "/peer/x", "");
         r.headers.set("X-Orvek-Peer-Id", peer);
         return r;
       }(),
       R, ""},
      {"stale", signedRequest(relay, peer, {.ts = now - 120}), R, ""},
      {"unregistered key", signedRequest(stranger, peer, {.ts = now}), R, ""},
      {"meant for another relay", signedRequest(relay, peer, {.ts = now, .to = peer}), R, ""},
      {"no peer header", request("GET", "/peer/x", ""), R, ""},
  };
  for (const auto& c : cases) {
    auto r = relayPeerIDWithProof(app_, c.req, c.standing);
    // found and id are checked together, so a refusal can neither leave the claimed id behind nor
    // report a peer without one.
    EXPECT_EQ(r.found, !c.want.empty()) << c.name;
    EXPECT_EQ(r.id, c.want) << c.name;
  }

  // Without a configured base URL of its own the node accepts no proof.
  env_.unset("APP_URL");
  // The same kind of request passed in the table above; only the missing URL of this node makes
  // the difference.
  EXPECT_FALSE(relayPeerIDWithProof(app_, signedRequest(relay, peer, {.ts = now}), R).found);

  // Development mode takes the claim as it stands, whatever the standing.
  env_.set("RELAY_PEER_SIGNATURE_ENFORCE", " 0 ");
  // The switch is set with blanks around the 0 and still takes effect. The claim uses the header
  // X-Relay-Peer-Id and carries no signature.
  auto claimed = request("GET", "/peer/x", "");
  claimed.headers.set("X-Relay-Peer-Id", "someone");
  EXPECT_EQ(relayPeerIDWithProof(app_, claimed, A).id, "someone");
  // With no claim at all the caller still counts as found, under a fixed placeholder id.
  EXPECT_EQ(relayPeerIDWithProof(app_, request("GET", "/peer/x", ""), A).id, "unsigned-peer");
}

// Takes the parts a check depends on away one at a time and expects a different refusal for each.
TEST_F(PeerProofDB, NoTrafficStateOrRegistryMeansNoPeer) {
  NodeKey relay(12);
  const std::string peer = frame::stableRelayPeerID("https://relay-d.test");
  // Kept in a named string because the expectation below stores only a view of it.
  const std::string self = frame::stableRelayPeerID(kSelfURL);
  const int64_t now = unixNow();
  // The table is there but has no row for this peer.
  EXPECT_EQ(check(signedRequest(relay, peer, {.ts = now}), peer, now), PeerProofVerdict::UnknownPeer);

  // The next two checks differ only in whether this app has traffic state.
  frame::App bare;  // neither database nor traffic state
  const PeerProofExpectation expect{.receiverID = self, .nowUnix = now, .standing = PeerStanding::Registered};
  // The replay cache is asked for before the registry, so the missing traffic state is reported
  // and the missing database is not reached.
  EXPECT_EQ(checkPeerRequestProof(bare, platform::Context().with_timeout(5s),
                                  signedRequest(relay, peer, {.ts = now}), peer, expect),
            PeerProofVerdict::VerifierUnavailable);
  // Now the replay cache exists, so the check gets as far as loading the keys and fails there for
  // want of a database pool. An unreadable registry must not look like an unknown peer.
  ensureAdmissionShield(bare);
  EXPECT_EQ(checkPeerRequestProof(bare, platform::Context().with_timeout(5s),
                                  signedRequest(relay, peer, {.ts = now}), peer, expect),
            PeerProofVerdict::LookupFailed);
}

}  // namespace
}  // namespace meshd::traffic
