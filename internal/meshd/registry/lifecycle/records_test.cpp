// The registry's pure rules: addresses, capability lists, record JSON, the
// join identity, challenge issue, join fee units, the relay membership rule,
// the node list merge, the challenge fetch's address rule and the proof file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "meshd/frame/encoding.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/registry/lifecycle/challenge_proof.h"
#include "meshd/registry/lifecycle/challenge_verify.h"
#include "meshd/registry/lifecycle/join_fee.h"
#include "meshd/registry/records.h"
#include "meshd/registry/relay_membership.h"
#include "meshd/registry/lifecycle/relay_node_list.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::registry {
namespace {

// A failed encoding becomes a marker text, so it shows up as a mismatch in the calling test.
std::string dumped(const Json& v) {
  auto s = platform::json::dump(v);
  return s ? *s : "<unencodable>";
}

// EXPECT_TRUE records a parse failure but does not stop the test, so the null value returned here
// keeps the caller from reading an empty result.
Json parsed(std::string_view text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

TEST(RegistryRecords, HostsAndURLs) {
  // The record host is lower-cased and keeps its port, but loses scheme, path and a trailing dot.
  // Blank input gives an empty host.
  struct Case {
    std::string_view in, host;
  } hosts[] = {{"HTTPS://Relay.Example:8443/path", "relay.example:8443"},
               {"relay.example/some/path", "relay.example"},
               {"https://relay.example./", "relay.example"},
               {"  ", ""},
               {"http://h.example", "h.example"}};
  for (const auto& c : hosts) EXPECT_EQ(registryRecordHost(c.in), c.host) << c.in;

  struct URLCase {
    std::string_view in;
    bool ok;
  } urls[] = {{"https://relay.example/", true},
              {"HTTPS://relay.example", true},
              {"http://relay.example", false},
              {"https://", false},
              {"https:///x", false},
              {"relay.example", false}};
  for (const auto& c : urls) EXPECT_EQ(validateRegistryURL(c.in), c.ok) << c.in;
}

TEST(RegistryRecords, CapabilityListsFromJSONAndFromBodies) {
  // This decoder is all or nothing: a single number in the array empties the whole list.
  // stringListFromAny below drops only the elements it cannot use and turns 7 into "7".
  EXPECT_TRUE(decodeStringSlice("[]").empty());
  EXPECT_TRUE(decodeStringSlice("").empty());
  EXPECT_TRUE(decodeStringSlice("[\"a\", 1]").empty());
  EXPECT_EQ(decodeStringSlice("[\" a \", \"\", \"b\"]"), (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(stringListFromAny(parsed("[\" a \", 7, true, {}, \"\", \"b\"]")),
            (std::vector<std::string>{"a", "7", "b"}));
  // A single string is not taken as a list of one; a value that is not an array gives an empty
  // list.
  EXPECT_TRUE(stringListFromAny(parsed("\"relay\"")).empty());
  EXPECT_TRUE(stringListFromAny(Json()).empty());
}

// A valid relay whose optional fields are unset. Its two capabilities are needed by the join
// identity test, which swaps them.
NetworkNodeRecord sampleNode() {
  NetworkNodeRecord n;
  n.NodeID = "node-1";
  n.NodeType = "relay";
  n.OwnerWalletID = std::string(32, 'o');
  n.NodeWalletID = std::string(32, 'n');
  n.SignPubkey = "key";
  n.BaseURL = "https://n1.example";
  n.ProtocolVersion = "3";
  n.CryptoProfile = "qor-pq-v1";
  n.Capabilities = {"relay", "sync"};
  n.Status = "pending";
  n.JoinFeeUnits = "25";
  n.JoinFeeStatus = "dev_bypassed";
  n.ChallengeStatus = "pending";
  n.CreatedAt = 10;
  n.UpdatedAt = 11;
  return n;
}

TEST(RegistryRecords, NodeJSONOmitsEmptyOptionalsAndRoundTrips) {
  NetworkNodeRecord n = sampleNode();
  // Cleared to show that an empty capability list is still written, as [], while empty optional
  // fields are left out.
  n.Capabilities.clear();
  Json j = nodeRecordJSON(n);
  const std::string text = dumped(j);
  for (std::string absent : {"tls_cert_fingerprint", "wss_url", "challenge", "join_fee_tx_hash",
                             "approved_at", "heartbeat_verified", "source"}) {
    // Searching with both quotes and the colon keeps "challenge" from matching "challenge_status",
    // which is present.
    EXPECT_EQ(text.find("\"" + absent + "\":"), std::string::npos) << absent << " in " << text;
  }
  EXPECT_NE(text.find("\"capabilities\":[]"), std::string::npos) << text;
  // The keys keep the order in which they were added, with node_id first.
  EXPECT_TRUE(text.starts_with("{\"node_id\":\"node-1\",\"node_type\":\"relay\"")) << text;

  n = sampleNode();
  n.ApprovedAt = 12;
  auto c = newRegistryChallenge("node", n.NodeID, n.BaseURL, 100);
  ASSERT_TRUE(c);
  n.Challenge = *c;
  auto back = nodeRecordFromJSON(parsed(dumped(nodeRecordJSON(n))));
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the two encodings reveals a field that was lost or altered in decoding, the nested
  // challenge included.
  EXPECT_EQ(dumped(nodeRecordJSON(*back)), dumped(nodeRecordJSON(n)));

  // A value of the wrong kind is a decoding failure, not an empty field.
  EXPECT_FALSE(nodeRecordFromJSON(parsed("{\"node_id\": 5}")));
  EXPECT_FALSE(nodeRecordFromJSON(parsed("{\"capabilities\": [1]}")));
  EXPECT_FALSE(nodeRecordFromJSON(parsed("{\"created_at\": \"1\"}")));
  // An unknown key is ignored, unlike a known key with a value of the wrong kind.
  EXPECT_TRUE(nodeRecordFromJSON(parsed("{\"node_id\": \"x\", \"extra\": 1}")));
}

TEST(RegistryRecords, NewChallenges) {
  // All trailing slashes of the base URL are cut before the well-known path is added, and the
  // target type decides the file name at its end.
  auto node = newRegistryChallenge("node", "node-1", "https://n1.example///", 1000);
  auto service = newRegistryChallenge("service", "svc-1", "https://s.example", 1000);
  ASSERT_TRUE(node && service);
  EXPECT_EQ(node->HTTPURL, "https://n1.example/.well-known/orvek/node-challenge");
  EXPECT_EQ(service->HTTPURL, "https://s.example/.well-known/orvek/service-challenge");
  // 34 is the 10 characters of "challenge-" plus the first 24 of the token.
  EXPECT_EQ(node->ChallengeID.size(), 34u);
  EXPECT_EQ(node->ChallengeID, "challenge-" + node->ChallengeToken.substr(0, 24));
  // The token is 48 lower-case hex characters, which amounts to 24 bytes.
  EXPECT_EQ(node->ChallengeToken.size(), 48u);
  EXPECT_EQ(node->ChallengeToken.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A challenge lives for 3600 seconds: 1000 + 3600 = 4600.
  EXPECT_EQ(node->ExpiresAt, 4600);
  EXPECT_EQ(node->Status, "pending");
  // Both were issued for the same second, so the tokens cannot be derived from the time alone.
  EXPECT_NE(node->ChallengeToken, service->ChallengeToken);
}

TEST(RegistryRecords, JoinIdentity) {
  NetworkNodeRecord stored = sampleNode();
  // Trailing slashes and surrounding blanks do not alter the identity, and fee and status are no
  // part of it. Capability order does count: {sync, relay} is another identity than {relay, sync}.
  struct Case {
    const char* name;
    void (*change)(NetworkNodeRecord&);
    bool same;
  } cases[] = {
      {"trailing slash", [](NetworkNodeRecord& n) { n.BaseURL += "//"; }, true},
      {"blanks", [](NetworkNodeRecord& n) { n.OwnerWalletID = "  " + n.OwnerWalletID + " "; }, true},
      {"fee and status", [](NetworkNodeRecord& n) { n.Status = "active", n.JoinFeeUnits = "9"; }, true},
      {"capability order", [](NetworkNodeRecord& n) { std::swap(n.Capabilities[0], n.Capabilities[1]); },
       false},
      {"signing key", [](NetworkNodeRecord& n) { n.SignPubkey = "other"; }, false},
      {"wss url", [](NetworkNodeRecord& n) { n.WSSURL = "wss://x"; }, false},
  };
  for (const auto& c : cases) {
    // Every case changes a fresh copy, so one change never carries over into the next.
    NetworkNodeRecord candidate = sampleNode();
    c.change(candidate);
    EXPECT_EQ(sameRegistryNodeJoinIdentity(stored, candidate), c.same) << c.name;
  }
}

TEST(RegistryRecords, JoinFeeUnits) {
  // Text is trimmed and a number becomes its digits, but a boolean is no usable fee and gives an
  // empty string.
  Json settings =
      parsed(R"({"fees": {"relay_join_fee": " 2500 ", "storage_join_fee": 7, "service_join_fee": true}})");
  EXPECT_EQ(registryJoinFeeUnits(settings, "relay"), "2500");
  EXPECT_EQ(registryJoinFeeUnits(settings, "storage"), "7");
  EXPECT_EQ(registryJoinFeeUnits(settings, "service"), "");
  // A type without a join fee, such as market, gives "0", while a relay whose fee is not
  // configured gives "". The two results must stay distinct.
  EXPECT_EQ(registryJoinFeeUnits(settings, "market"), "0");
  EXPECT_EQ(registryJoinFeeUnits(Json::object(), "relay"), "");
}

TEST(RegistryRelayMembershipRule, AuthorityAndLists) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  // Each row is a base URL with its status. Only rows that are exactly "active" are listed in
  // relays, but a row of any status counts as present. Authority is lost when a configured relay
  // has no row, as c.example in the second case.
  struct Case {
    const char* name;
    Rows rows;
    frame::TextList configured;
    frame::TextList relays;
    bool authoritative;
  } cases[] = {
      {"paused counts as present",
       {{"https://a.example", "active"}, {"https://b.example", "paused"}},
       {"https://a.example", "https://b.example/"},
       {"https://a.example"},
       true},
      {"a configured relay missing",
       {{"https://a.example", "active"}},
       {"https://a.example", "https://c.example"},
       {"https://a.example"},
       false},
      {"no configuration, a pending row", {{"https://p.example", "pending"}}, {}, {}, true},
      {"no rows", {}, {"https://a.example"}, {}, false},
      {"one relay under two spellings",
       {{"https://a.example/", "active"}, {"a.example", "active"}},
       {},
       {"https://a.example"},
       true},
      {"status compared exactly", {{"https://a.example", "Active"}}, {}, {}, true},
  };
  for (const auto& c : cases) {
    auto got = registryRelayMembershipFromRows(c.rows, c.configured);
    frame::TextList want;
    // The expected relays pass through the same normalisation as the result, so the table may use
    // plain spellings. Two rows for a.example, with and without the scheme, give one relay.
    for (const auto& r : c.relays) want.push_back(frame::normalizeRelayBaseURL(r));
    EXPECT_EQ(got.relays, want) << c.name;
    EXPECT_EQ(got.authoritative, c.authoritative) << c.name;
  }

  // The relays go in as b, a and come out sorted. The same list fills three keys, two relays set
  // the special-case flag, and keys that have nothing to do with membership survive.
  Json two = applyRegistryRelayMembership(parsed(R"({"quorum_policy": {"x": 1}})"),
                                          {"https://b.example", "https://a.example"});
  EXPECT_EQ(dumped(two["active_relays"]), R"(["https://a.example","https://b.example"])");
  EXPECT_EQ(two["sync_relays"], two["active_relays"]);
  EXPECT_EQ(two["financial_validators"], two["active_relays"]);
  EXPECT_EQ(two["two_relay_special_case"], Json(true));
  EXPECT_TRUE(two.contains("quorum_policy"));

  // An empty top-level list falls back to the one under "membership". There the order is kept, z
  // before a, and the second spelling of z is dropped as a duplicate.
  EXPECT_EQ(
      activeRelayMembershipURLs(parsed(
          R"({"active_relays": [], "membership": {"active_relays": ["https://z.example/", "https://a.example", "https://z.example"]}})")),
      (frame::TextList{frame::normalizeRelayBaseURL("https://z.example"),
                       frame::normalizeRelayBaseURL("https://a.example")}));
}

TEST(RegistryRelayMembershipRule, NodeListAddsMissingConfiguredRelaysWithoutAnIdentity) {
  Json config = parsed(R"({"ok": true, "config_epoch": 0, "config_hash": "h", "protocol_version": 0,
                           "active_relays": ["https://a.example", "https://c.example"]})");
  // By id alone "s-1" would fall between "relay:" and "zz-a". The expected order below therefore
  // shows that relays come before storage nodes whatever their ids.
  NetworkNodeRecord a = sampleNode();
  a.NodeID = "zz-a";
  a.BaseURL = "https://a.example/";
  a.Status = "paused";
  NetworkNodeRecord storage = sampleNode();
  storage.NodeID = "s-1";
  storage.NodeType = "storage";

  auto list = projectActiveRelayMembershipWithConfig(config, {a, storage}, {});
  // a.example already has a row, though it is paused and spelled with a slash, so only c.example
  // is added: two stored nodes and one made from the config.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].NodeID, "relay:" + frame::stableRelayPeerID("https://c.example"));
  // 6 characters of "relay:" and 32 of the peer id.
  EXPECT_EQ(list[0].NodeID.size(), 6u + 32u);
  EXPECT_EQ(list[1].NodeID, "zz-a");
  EXPECT_EQ(list[2].NodeType, "storage");
  const NetworkNodeRecord& made = list[0];
  // The config supplies only an address, so wallets and signing key stay empty and the record
  // cannot pass for a registered node.
  EXPECT_TRUE(made.OwnerWalletID.empty());
  EXPECT_TRUE(made.NodeWalletID.empty());
  EXPECT_TRUE(made.SignPubkey.empty());
  // The config's protocol_version is 0, yet the made record carries "3".
  EXPECT_EQ(made.ProtocolVersion, "3");
  EXPECT_EQ(made.CreatedAt, 1);
  EXPECT_EQ(made.Status, "active");
  EXPECT_EQ(made.Source, "network_config_membership_projection");

  // A relay made from the config is an active relay, so it could match neither filter and none is
  // added. The stored rows come back unfiltered: the paused relay stays even when storage is asked
  // for.
  for (RegistryListFilter f :
       {RegistryListFilter{.NodeType = "storage"}, RegistryListFilter{.Status = "pending"}}) {
    auto same = projectActiveRelayMembershipWithConfig(config, {storage, a}, f);
    ASSERT_EQ(same.size(), 2u);
    EXPECT_EQ(same[0].NodeID, "s-1");  // store order kept
  }
  Json notOK = config;
  // The text "no" is not a true "ok", so the config's relays are left out and only the stored node
  // remains.
  notOK["ok"] = "no";
  EXPECT_EQ(projectActiveRelayMembershipWithConfig(notOK, {storage}, {}).size(), 1u);

  // With 700 rows, a limit of 0 falls back to 100 and a limit of 1000 is cut to 500.
  std::vector<NetworkNodeRecord> many(700, storage);
  EXPECT_EQ(projectActiveRelayMembershipWithConfig(config, many, {.Limit = 0}).size(), 100u);
  EXPECT_EQ(projectActiveRelayMembershipWithConfig(config, many, {.Limit = 1000}).size(), 500u);
}

TEST(RegistryChallengeFetch, AddressRule) {
  struct Case {
    const char* ip;
    bool plain, withLoopback;
  } cases[] = {
      {"93.184.216.34", true, true},
      {"127.0.0.1", false, true},
      {"127.9.9.9", false, true},
      {"10.1.2.3", false, false},
      {"172.16.0.1", false, false},
      {"172.32.0.1", true, true},
      {"192.168.1.1", false, false},
      {"169.254.169.254", false, false},
      {"0.0.0.0", false, false},
      {"100.64.0.1", false, false},
      {"::1", false, true},
      {"::", false, false},
      {"fe80::1", false, false},
      {"fd00::1", false, false},
      {"::ffff:10.0.0.1", false, false},
      {"::ffff:127.0.0.1", false, true},
      {"2606:4700::1111", true, true},
      {"not-an-ip", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registryChallengeAddressAllowed(c.ip, false), c.plain) << c.ip;
    EXPECT_EQ(registryChallengeAddressAllowed(c.ip, true), c.withLoopback) << c.ip << " with loopback";
  }
}

TEST(RegistryChallengeFetch, RefusesPrivateTargetsWithAGenericError) {
  // Loopback, a private address and plain http to a public address each give the same message, so
  // the error does not tell which rule refused the target.
  for (std::string url : {"https://127.0.0.1:9/.well-known/orvek/node-challenge",
                          "https://10.0.0.1/.well-known/orvek/node-challenge",
                          "http://93.184.216.34/.well-known/orvek/node-challenge"}) {
    RegistryChallengeRecord c;
    c.HTTPURL = url;
    auto r = verifyRegistryHTTPChallenge(platform::Context().with_timeout(std::chrono::seconds(5)), c);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message(), kErrChallengeFetchFailed) << url;
  }
}

// Writes proof files into a directory of its own, which is removed after each test.
class ChallengeProofFile : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& content) {
    // Truncating lets every case replace the one before. The temporary stream closes at the end of
    // this statement, so the content is on disk before the path is returned.
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << content;
    return file_;
  }
  // Only length and alphabet matter here, so the bytes are arbitrary. 3309 is the length the
  // reader accepts; 3308 is refused below.
  static std::string signature(size_t bytes = 3309) {
    return frame::encodeBase64URLRaw(std::string(bytes, '\x01'));
  }
  // Starts from five valid fields, lets change overwrite some of them, and adds a sixth key only
  // when extraKey is given.
  static std::string proof(std::map<std::string, std::string> change = {}, std::string extraKey = "") {
    std::map<std::string, std::string> f = {{"target_type", "node"},
                                            {"target_id", "node-1"},
                                            {"owner_wallet_id", std::string(32, 'o')},
                                            {"challenge_token", std::string(48, 'a')},
                                            {"signature", signature()}};
    for (auto& [k, v] : change) f[k] = v;
    Json obj = Json::object();
    for (auto& [k, v] : f) obj[k] = v;
    if (!extraKey.empty()) obj[extraKey] = "x";
    return dumped(obj);
  }
  // Must be declared before file_, whose initialiser uses it to create the directory. The process
  // id keeps test processes running side by side apart.
  std::string dir_ =
      (std::filesystem::temp_directory_path() / ("proof_" + std::to_string(::getpid()))).string();
  std::string file_ = [this] {
    std::filesystem::create_directories(dir_);
    return dir_ + "/node-challenge.json";
  }();
};

TEST_F(ChallengeProofFile, ServesOnlyWellFormedProofs) {
  // Blank lines after the object are accepted; a second object, tested below, is not.
  auto ok = readNodeChallengeProof(write(proof() + "\n\n  \n"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->TargetID, "node-1");

  // Two wrong spellings of a signature of the right length: padding added at the end, and '+',
  // which base64url writes as '-'.
  std::string padded = signature();
  padded += "==";
  std::string standard = signature();
  standard[0] = '+';
  // The owner with a space is 32 bytes long and still fails, so blanks are refused apart from the
  // length. The oversized file is a valid proof padded with blanks to 16385 bytes; since trailing
  // blanks are otherwise accepted, its size alone refuses it.
  struct Case {
    const char* name;
    std::string content;
  } bad[] = {
      {"service target", proof({{"target_type", "service"}})},
      {"capital N", proof({{"target_type", "Node"}})},
      {"blank id", proof({{"target_id", "  "}})},
      {"31-byte owner", proof({{"owner_wallet_id", std::string(31, 'o')}})},
      {"33-byte owner", proof({{"owner_wallet_id", std::string(33, 'o')}})},
      {"owner with a space", proof({{"owner_wallet_id", std::string(31, 'o') + " "}})},
      {"upper-case token", proof({{"challenge_token", std::string(47, 'a') + "A"}})},
      {"padded signature", proof({{"signature", padded}})},
      {"standard alphabet", proof({{"signature", standard}})},
      {"3308-byte signature", proof({{"signature", signature(3308)}})},
      {"sixth key", proof({}, "note")},
      {"two objects", proof() + proof()},
      {"a number value", R"({"target_type": 1})"},
      {"empty file", ""},
      {"oversized file", proof() + std::string(16385 - proof().size(), ' ')},
  };
  for (const auto& c : bad) EXPECT_FALSE(readNodeChallengeProof(write(c.content))) << c.name;
  // The path can be at fault too: a directory, a blank path and a missing file each give an error.
  EXPECT_FALSE(readNodeChallengeProof(dir_)) << "a directory";
  EXPECT_FALSE(readNodeChallengeProof(" "));
  EXPECT_FALSE(readNodeChallengeProof(dir_ + "/missing.json"));
}

}  // namespace
}  // namespace meshd::registry
