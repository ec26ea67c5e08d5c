// Shared pieces of the governance tests: a wallet whose ML-DSA-65 key is made
// by lattix's library from a seed, and a payload with a signature envelope
// signed by it for a method and path.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/encoding.h"
#include "meshd/governance/signed_requests.h"
#include "meshd/wallets/wallet_id.h"
#include "platform/crypto/digest.h"
#include "platform/json/writer.h"

namespace meshd::governance::test_support {

// A value as compact JSON text, for comparing in tests.
inline std::string text(const platform::json::Json& v) {
  return platform::json::dump(v).value_or("<unencodable>");
}

// A wallet id of 32 times the character.
inline std::string wallet(char c) {
  return std::string(32, c);
}

struct Signer {
  std::vector<uint8_t> pk = std::vector<uint8_t>(1952), sk = std::vector<uint8_t>(4032);
  std::string key;  // base64url
  std::string wallet;
};

inline Signer signer(uint8_t seedByte) {
  Signer s;
  std::array<uint8_t, 32> seed;
  seed.fill(seedByte);
  EXPECT_EQ(qor_pq_mldsa65_keypair_from_seed(seed.data(), s.pk.data(), s.sk.data()), 0);
  s.key = frame::encodeBase64URLRaw(s.pk);
  s.wallet = wallets::deriveWalletIDFromSignPublicKey(s.key, "ML-DSA-65").value_or("");
  return s;
}

// The wallet_keys row of the signer.
inline std::string walletKeyRow(const Signer& s) {
  return "INSERT INTO wallet_keys (wallet_id, sign_public_key, sign_public_key_algorithm, crypto_profile)"
         " VALUES ('" +
         s.wallet + "', '" + s.key + "', 'ML-DSA-65', 'qor-pq-v1')";
}

// The body plus an envelope signed by `by` for `walletID` over a POST of path.
inline Json signedPayload(const Signer& by, const std::string& walletID, const std::string& nonce,
                          int64_t timestamp, Json body, std::string_view path) {
  auto bodyHash = governanceRequestBodyHash(body);
  EXPECT_TRUE(bodyHash);
  auto requestHash = frame::canonicalHash(
      BuildGovernanceSigningPayload("post", path, walletID, nonce, timestamp, *bodyHash));
  auto digest = platform::crypto::hexDecode(*requestHash);
  std::vector<uint8_t> sig(3309);
  size_t len = sig.size();
  EXPECT_EQ(qor_pq_mldsa65_sign_deterministic(digest->data(), digest->size(), by.sk.data(), sig.data(), &len),
            0);
  sig.resize(len);
  body["signature_envelope"] = Json::obj({{"wallet_id", walletID},
                                          {"signature", platform::crypto::hexEncode(sig)},
                                          {"nonce", nonce},
                                          {"timestamp", timestamp},
                                          {"body_hash", *bodyHash}});
  return body;
}

}  // namespace meshd::governance::test_support
