// Pieces shared by the registry's tests on running relays: JSON text, the
// clock, signatures made by lattix's library, an owner's signature envelope
// over a registry request, and a JSON POST.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "lattix/qor_pq_bridge.h"
#include "meshd/chain/store.h"
#include "meshd/frame/canonical.h"
#include "meshd/governance/signed_requests.h"
#include "meshd/wallets/wallets_test_support.h"
#include "platform/crypto/digest.h"
#include "platform/json/writer.h"
#include "support/meshd_process.h"
#include "support/relay_node.h"

namespace meshd_test {

using platform::json::Json;

// A value that cannot be encoded becomes the literal <unencodable>, so callers need no error
// check, but post() would then send that text as its body.
inline std::string text(const Json& v) {
  auto s = platform::json::dump(v);
  return s ? *s : "<unencodable>";
}

// Whole seconds since the epoch, with the fraction cut off: 1700000000.9 gives 1700000000, so two
// calls within one second return the same value.
inline int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Signs the raw digest bytes, not their hex text. Signing is deterministic, so the same key and
// digest give the same signature. A failed call is recorded as a test failure without ending the
// test.
inline std::vector<uint8_t> signDigest(const meshd::wallets::test_support::TestWallet& w,
                                       const std::vector<uint8_t>& digest) {
  std::vector<uint8_t> sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
  // Goes in as the buffer's capacity and comes back as the length written, to which the buffer is
  // then cut.
  size_t len = sig.size();
  EXPECT_EQ(
      qor_pq_mldsa65_sign_deterministic(digest.data(), digest.size(), w.secretKey.data(), sig.data(), &len),
      0);
  sig.resize(len);
  return sig;
}

// The body with the owner's envelope over method, path, nonce, time and body hash.
inline Json signedBody(const meshd::wallets::test_support::TestWallet& owner, Json body,
                       const std::string& nonce, const std::string& path = "/network/node/join") {
  // Hashed before signature_envelope is added, so the hash covers only the caller's fields.
  // Changing one of them in the returned body leaves body_hash and the signature out of date.
  auto bodyHash = meshd::governance::governanceRequestBodyHash(body);
  EXPECT_TRUE(bodyHash);
  // Read once, because the signed payload and the envelope must carry the same second.
  const int64_t ts = unixNow();
  // POST and the path are part of what is signed, so a request sent to another route than the
  // default needs that route passed as path.
  auto requestHash = meshd::frame::canonicalHash(
      meshd::governance::BuildGovernanceSigningPayload("POST", path, owner.walletID, nonce, ts, *bodyHash));
  auto digest = platform::crypto::hexDecode(*requestHash);
  body["signature_envelope"] =
      Json::obj({{"wallet_id", owner.walletID},
                 {"signature", platform::crypto::hexEncode(signDigest(owner, *digest))},
                 {"nonce", nonce},
                 {"timestamp", ts},
                 {"body_hash", *bodyHash}});
  return body;
}

// The headers are taken by value, so adding the content type leaves the caller's list unchanged.
inline Answer post(const MeshdProcess& node, const std::string& path, const Json& body,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return node.request("POST", path, text(body), headers);
}

// The primary's first ledger certificate and a system chain whose settings
// snapshot sets one join fee (fees.<feeKey>).
inline ::testing::AssertionResult registryPrimaryChain(Relay& primary, const std::string& feeKey,
                                                       const std::string& fee) {
  primary.exec(
      "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
  meshd::chain::SQLSystemChainEntryStore store(*primary.pool);
  // Both entries share one chain ID and a fixed creation time, independent of the clock.
  auto draft = [](std::string kind, Json payload) {
    meshd::chain::SystemChainEntryDraft d;
    d.ChainID = "fff0000000000000";
    d.EntryType = std::move(kind);
    d.Payload = std::move(payload);
    d.CreatedAt = 1700000000;
    return d;
  };
  // The fee stays a JSON string: key "k" and fee "5" give {"settings":{"fees":{"k":"5"}}}.
  Json fees = Json::object();
  fees[feeKey] = fee;
  // Genesis goes first and the settings second, in one append limited to 30 seconds. A failure is
  // only returned, so the caller has to assert on the result.
  auto appended = store.AppendDrafts(
      platform::Context().with_timeout(std::chrono::seconds(30)),
      {draft("NETWORK_GENESIS", Json::obj({{"network_id", "orvek-mainnet"}})),
       draft("SETTINGS_SNAPSHOT", Json::obj({{"settings", Json::obj({{"fees", std::move(fees)}})}}))});
  if (!appended) return ::testing::AssertionFailure() << appended.error().message();
  return ::testing::AssertionSuccess();
}

}  // namespace meshd_test
