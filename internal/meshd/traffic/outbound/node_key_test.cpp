#include "meshd/traffic/outbound/node_key.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/traffic/admission.h"
#include "meshd/traffic/peer_proof.h"
#include "meshd/traffic/state.h"
#include "meshd/traffic/traffic.h"
#include "platform/log/log.h"

namespace meshd::traffic {
namespace {

using platform::crypto::Bytes;

Bytes seedOf(uint8_t first) {
  Bytes s(QOR_PQ_MLDSA65_SEED_BYTES);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(first + i);
  return s;
}

// A PKCS#8 PEM with any algorithm and private-key octets, for the shapes our
// writer never makes.
std::string rawPKCS8(const char* oid, const Bytes& octets) {
  PKCS8_PRIV_KEY_INFO* p8 = PKCS8_PRIV_KEY_INFO_new();
  ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
  auto* buf = static_cast<unsigned char*>(OPENSSL_malloc(octets.size() + 1));
  std::copy(octets.begin(), octets.end(), buf);
  EXPECT_EQ(PKCS8_pkey_set0(p8, obj, 0, V_ASN1_UNDEF, nullptr, buf, static_cast<int>(octets.size())), 1);
  BIO* bio = BIO_new(BIO_s_mem());
  EXPECT_EQ(PEM_write_bio_PKCS8_PRIV_KEY_INFO(bio, p8), 1);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return out;
}

// The private-key octets our writer put into a PEM.
Bytes octetsOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  PKCS8_PRIV_KEY_INFO* p8 = PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_NE(p8, nullptr);
  const unsigned char* o = nullptr;
  int len = 0;
  PKCS8_pkey_get0(nullptr, &o, &len, nullptr, p8);
  Bytes out(o, o + len);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return out;
}

bool verifies(const NodeSigningKey& signer, const Bytes& publicKey) {
  const PeerRequestClaim claim{.peerID = "peer-1",
                               .receiverID = "peer-2",
                               .method = "POST",
                               .pathAndQuery = "/x?y=1",
                               .timestamp = 1700000000,
                               .nonce = "ffeeddccbbaa99887766554433221100"};
  auto h = signPeerRequest(signer.secretKey, claim, "body");
  if (!h) return false;
  auto sig = platform::crypto::hexDecode(h->signature);
  const std::string text = peerRequestSigningText(claim, "body");
  return sig && qor_pq_mldsa65_verify(reinterpret_cast<const uint8_t*>(text.data()), text.size(), sig->data(),
                                      sig->size(), publicKey.data()) == 0;
}

TEST(NodeKey, EveryFormRoundTripsAndSigns) {
  const Bytes seed = seedOf(7);
  auto pair = nodeKeyFromSeed(seed);
  ASSERT_TRUE(pair) << pair.error().message();
  ASSERT_EQ(pair->publicKey.size(), static_cast<std::size_t>(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES));
  ASSERT_EQ(pair->secretKey.size(), static_cast<std::size_t>(QOR_PQ_MLDSA65_SECRET_KEY_BYTES));

  struct Case {
    NodeKeyForm form;
    uint8_t tag;
    std::size_t octets;
    bool hasPublic;
  } cases[] = {
      {NodeKeyForm::Seed, 0x80, 2 + 32, true},
      {NodeKeyForm::Expanded, 0x04, 4 + 4032, false},
      {NodeKeyForm::Both, 0x30, 4 + 2 + 32 + 4 + 4032, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.form));
    auto pem = encodeNodeKeyPEM(seed, c.form);
    ASSERT_TRUE(pem) << pem.error().message();
    EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n")) << *pem;
    const Bytes octets = octetsOf(*pem);
    ASSERT_EQ(octets.size(), c.octets);
    EXPECT_EQ(octets[0], c.tag);
    auto key = decodeNodeKeyPEM(*pem);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->secretKey, pair->secretKey);
    EXPECT_EQ(key->publicKey.empty(), !c.hasPublic);
    if (c.hasPublic) {
      EXPECT_EQ(key->publicKey, pair->publicKey);
    }
    EXPECT_TRUE(verifies(*key, pair->publicKey));
  }
  // The default form holds both.
  EXPECT_EQ(octetsOf(*encodeNodeKeyPEM(seed))[0], 0x30);
}

TEST(NodeKey, RefusesWhatIsNotAnMLDSA65Key) {
  const Bytes seed = seedOf(1);
  auto other = nodeKeyFromSeed(seedOf(2));
  ASSERT_TRUE(other);
  Bytes mismatched = {0x30, 0x82, 0x0f, 0xe6, 0x04, 0x20};
  mismatched.insert(mismatched.end(), seed.begin(), seed.end());
  mismatched.insert(mismatched.end(), {0x04, 0x82, 0x0f, 0xc0});
  mismatched.insert(mismatched.end(), other->secretKey.begin(), other->secretKey.end());
  Bytes shortSeed = {0x80, 0x1f};
  shortSeed.insert(shortSeed.end(), seed.begin(), seed.end() - 1);
  Bytes trailing = {0x80, 0x20};
  trailing.insert(trailing.end(), seed.begin(), seed.end());
  trailing.push_back(0);
  Bytes truncatedLength = {0x04, 0x82, 0x0f};

  struct Case {
    const char* name;
    std::string pem;
    const char* error;
  } cases[] = {
      {"not PEM", "hello", "no PEM"},
      {"empty", "", "no PEM"},
      {"other algorithm", rawPKCS8("1.3.101.112", {0x04, 0x20, 1, 2, 3}), "is not ML-DSA-65"},
      {"seed and expanded key differ", rawPKCS8("2.16.840.1.101.3.4.3.18", mismatched), "differ"},
      {"short seed", rawPKCS8("2.16.840.1.101.3.4.3.18", shortSeed), "none of the seed"},
      {"bytes after the key", rawPKCS8("2.16.840.1.101.3.4.3.18", trailing), "none of the seed"},
      {"cut length", rawPKCS8("2.16.840.1.101.3.4.3.18", truncatedLength), "none of the seed"},
  };
  for (const auto& c : cases) {
    auto key = decodeNodeKeyPEM(c.pem);
    ASSERT_FALSE(key) << c.name;
    EXPECT_NE(key.error().message().find(c.error), std::string::npos)
        << c.name << ": " << key.error().message();
  }
  EXPECT_FALSE(encodeNodeKeyPEM(Bytes(31, 1)));
}

class NodeKeyEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("meshd-node-key-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    platform::log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    platform::log::set_sink({});
    std::filesystem::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& text) {
    auto path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::filesystem::path dir_;
  frame::test_support::EnvGuard env_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(NodeKeyEnv, LoadsTheConfiguredFileOnce) {
  const Bytes seed = seedOf(9);
  const std::string path = write("node.pem", *encodeNodeKeyPEM(seed, NodeKeyForm::Seed));
  env_.set(std::string(kNodeKeyFileEnv), " " + path + " ");
  auto key = loadNodeKeyFromEnv();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->secretKey, nodeKeyFromSeed(seed)->secretKey);

  frame::App app;
  app.traffic = newState(app.cfg);
  auto first = nodeSigningKey(&app);
  ASSERT_NE(first, nullptr);
  // Read once: a changed variable does not change the App's key.
  env_.set(std::string(kNodeKeyFileEnv), (dir_ / "missing.pem").string());
  EXPECT_EQ(nodeSigningKey(&app), first);
  EXPECT_TRUE(lines().empty());
}

TEST_F(NodeKeyEnv, MissingOrBadFileWarnsOnceWithoutKeyMaterial) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    const char* reason;
  };
  const Bytes seed = seedOf(3);
  const std::string seedHex = platform::crypto::hexEncode(seed);
  const Case cases[] = {
      {"unset", std::nullopt, "RELAY_NODE_PRIVATE_KEY_FILE is not set"},
      {"blank", "  ", "RELAY_NODE_PRIVATE_KEY_FILE is not set"},
      {"missing file", (dir_ / "nope.pem").string(), "nope.pem"},
      {"not a key", write("bad.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
       "no PEM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) {
      env_.set(std::string(kNodeKeyFileEnv), *c.value);
    } else {
      env_.unset(std::string(kNodeKeyFileEnv));
    }
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    frame::App app;
    app.traffic = newState(app.cfg);
    EXPECT_EQ(nodeSigningKey(&app), nullptr);
    EXPECT_EQ(nodeSigningKey(&app), nullptr);
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("level=WARN"), std::string::npos) << got[0];
    EXPECT_NE(got[0].find(c.reason), std::string::npos) << got[0];
    EXPECT_EQ(got[0].find(seedHex.substr(0, 16)), std::string::npos) << got[0];
  }
}

}  // namespace
}  // namespace meshd::traffic
