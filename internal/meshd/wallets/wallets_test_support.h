// Shared pieces of the wallets tests: real ML-DSA-65 and ML-KEM-768 keys made
// from seeds by the lattix bridge, signup payloads, and an App over a database
// of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/app.h"
#include "meshd/frame/app_test_support.h"
#include "meshd/frame/encoding.h"
#include "meshd/traffic/traffic.h"
#include "meshd/wallets/delegated_spend_rules.h"
#include "meshd/wallets/wallets.h"
#include "platform/crypto/digest.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace meshd::wallets::test_support {

using platform::json::Json;

// A wallet's ML-DSA-65 key in transport form, its secret key and the wallet id
// it derives.
struct TestWallet {
  std::string signKey;
  std::string walletID;
  std::vector<std::uint8_t> secretKey;

  // Hex of the deterministic signature over the SHA3-256 digest of the text,
  // the way wallets sign their messages.
  std::string signDigestOf(std::string_view text) const {
    auto digest = platform::crypto::sha3_256(text);
    std::vector<std::uint8_t> sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
    std::size_t len = 0;
    EXPECT_EQ(
        qor_pq_mldsa65_sign_deterministic(digest.data(), digest.size(), secretKey.data(), sig.data(), &len),
        0);
    sig.resize(len);
    return platform::crypto::hexEncode(sig);
  }
};

inline TestWallet testWallet(std::uint8_t seedByte) {
  std::vector<std::uint8_t> seed(QOR_PQ_MLDSA65_SEED_BYTES, seedByte), pk(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES),
      sk(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
  EXPECT_EQ(qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), sk.data()), 0);
  TestWallet w{frame::encodeBase64URLRaw(pk), "", sk};
  auto id = deriveWalletIDFromSignPublicKey(w.signKey, "ML-DSA-65");
  EXPECT_TRUE(id) << id.error().message();
  if (id) w.walletID = *id;
  return w;
}

// The owner's creation signature over the full creation text of a
// /wallet/dsr/create body, as a wallet client signs it.
inline std::string dsrCreationSignature(const TestWallet& owner, const Json& body) {
  auto in = parseWalletDSRCreateInput(body);
  EXPECT_TRUE(in) << (in ? "" : in.error().Message);
  return owner.signDigestOf(in ? canonicalWalletDSRCreateMessageV2(*in) : std::string("unparsable"));
}

// An ML-KEM-768 encapsulation key in transport form.
inline std::string testKEMKey(std::uint8_t seedByte) {
  std::vector<std::uint8_t> seed(QOR_PQ_MLKEM768_KEYPAIR_SEED_BYTES, seedByte),
      pk(QOR_PQ_MLKEM768_PUBLIC_KEY_BYTES), sk(QOR_PQ_MLKEM768_SECRET_KEY_BYTES);
  EXPECT_EQ(qor_pq_mlkem768_keypair_from_seed(seed.data(), pk.data(), sk.data()), 0);
  return frame::encodeBase64URLRaw(pk);
}

// The signup payload of a wallet; keys with an empty value are left out.
inline Json signupPayload(const TestWallet& w, const std::string& algorithm = "", const std::string& kem = "",
                          const std::string& profile = "") {
  Json p = Json::obj({{"wallet_id", w.walletID}, {"sign_public_key", w.signKey}});
  if (!algorithm.empty()) p["sign_public_key_algorithm"] = algorithm;
  if (!kem.empty()) p["wallet_public_key_mlkem768"] = kem;
  if (!profile.empty()) p["crypto_profile"] = profile;
  return p;
}

// An App with the wallets area over a fresh migrated database.
inline void connectWithState(frame::App& app, const std::string& name) {
  frame::test_support::connect(app, name);
  app.wallets = newState(app);
}

// Signature checks of the App through the lattix program at the path (daemon pool).
inline void enableSignatureVerifier(frame::App& app, const std::string& lattixPath) {
  app.cfg.PQ.Path = lattixPath;
  app.cfg.PQ.Configured = true;
  app.cfg.PQ.Daemon = true;
  app.cfg.PQ.PoolSize = 2;
  app.cfg.PQ.RequestLimit = std::chrono::seconds(10);
  traffic::ensureAdmissionShield(app);
}

using frame::test_support::dbTestContext;
using frame::test_support::execSQL;

inline std::string queryText(frame::App& app, const std::string& sql) {
  return frame::test_support::rowsText(*app.hotPool(), sql);
}

// A faucet wallet of the stand-in faucet wallet tool (tests/support): its
// wallet and password files in a directory of their own, the key made from
// the seed byte like testWallet's.
struct StandinFaucet {
  TestWallet wallet;
  std::string dir;
  std::string walletFile;
  std::string passwordFile;

  // The tool settings of a node that runs the stand-in at toolBinary.
  std::map<std::string, std::string> env(const std::string& toolBinary) const {
    return {{"FAUCET_WALLET_QOR_PATH", walletFile},
            {"FAUCET_WALLET_PASSWORD_FILE", passwordFile},
            {"FAUCET_WALLET_NODE_BIN", toolBinary},
            {"FAUCET_WALLET_TOOL_SCRIPT", dir + "/wallet-qor.mjs"},
            {"FAUCET_WALLET_TOOLS_NODE_MODULES", dir + "/node_modules"}};
  }
};

// mode: "" or one of the stand-in's misbehaviours ("list", "fail", "empty",
// "other-wallet", "bad-signature").
inline StandinFaucet standinFaucet(std::uint8_t seedByte, const std::string& mode = "") {
  StandinFaucet f;
  f.wallet = testWallet(seedByte);
  std::string tmpl = (std::filesystem::temp_directory_path() / "faucet-standin-XXXXXX").string();
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  f.dir = tmpl;
  f.walletFile = f.dir + "/faucet.wallet.json";
  f.passwordFile = f.dir + "/faucet.password";
  const std::string password = "correct horse " + std::to_string(seedByte);
  std::ofstream(f.passwordFile) << password << "\n";
  const std::vector<std::uint8_t> seed(QOR_PQ_MLDSA65_SEED_BYTES, seedByte);
  Json file = Json::obj({{"seed_hex", platform::crypto::hexEncode(seed)},
                         {"password_sha3", platform::crypto::hexEncode(platform::crypto::sha3_256(password))},
                         {"mode", mode}});
  std::ofstream(f.walletFile) << platform::json::dump(file).value_or("{}");
  return f;
}

}  // namespace meshd::wallets::test_support
