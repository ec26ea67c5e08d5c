// Signed governance and registry requests: the signature envelope beside the
// business fields, the body hash, the signing payload and its digest, the
// clock and nonce rules, the signer's key (its wallet key, else the key of an
// active registry node or service that belongs to that wallet), the nonce
// store that refuses replays, and the answers of a refused request.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/wallets/signing_records.h"
#include "platform/context.h"
#include "platform/db/pool.h"
#include "platform/error.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::governance {

using Json = platform::json::Json;

inline constexpr std::string_view kGovernanceSignaturePayloadVersion = "orvek-governance-v1";

inline constexpr std::string_view kErrGovernanceSignatureRequired =
    "governance signature envelope is required";
inline constexpr std::string_view kErrGovernanceSignatureInvalid = "governance signature is invalid";
inline constexpr std::string_view kErrGovernanceVerifierUnavailable =
    "governance signature verifier is unavailable";
inline constexpr std::string_view kErrGovernanceSignatureClock =
    "governance signature timestamp is outside allowed window";
inline constexpr std::string_view kErrGovernanceNonceReplay = "governance signature nonce was already used";
inline constexpr std::string_view kErrGovernanceBodyHashMismatch =
    "governance signature body_hash does not match request body";
inline constexpr std::string_view kErrGovernanceSignerMismatch =
    "governance signer wallet_id does not match request actor";
inline constexpr std::string_view kErrGovernanceNonceStoreUnavailable =
    "governance nonce store is unavailable";

struct GovernanceSignatureEnvelope {
  std::string WalletID;
  std::string Signature;
  std::string SigningPublicKeyID;
  std::string KeyID;
  std::string Nonce;
  int64_t TimestampUnix = 0;
  std::string BodyHash;
  std::string SignaturePayloadVersion;

  Json toJSON() const;
};

struct GovernanceVerificationResult {
  bool OK = false;
  std::string WalletID;
  std::string KeyID;
};

struct GovernanceNonceRecord {
  std::string WalletID;
  std::string Nonce;
  std::string RequestHash;
  std::chrono::system_clock::time_point CreatedAt{};
  std::chrono::system_clock::time_point ExpiresAt{};
  int64_t TimestampUnix = 0;
};

platform::Result<GovernanceSignatureEnvelope> governanceSignatureEnvelopeFromPayload(const Json& payload);
platform::Status validateGovernanceSignatureEnvelope(const GovernanceSignatureEnvelope& env,
                                                     std::chrono::system_clock::time_point now);
// RELAY_GOVERNANCE_SIGNATURE_WINDOW_SECONDS, at least 1, else 300.
int64_t governanceSignatureWindowSeconds();

// canonicalHash of the payload without the nine envelope keys (top level only).
platform::Result<std::string> governanceRequestBodyHash(const Json& payload);
// Full-length comparison with the lower-cased envelope hash.
bool governanceBodyHashMatches(std::string_view computed, std::string_view envelopeHash);

Json BuildGovernanceSigningPayload(std::string_view method, std::string_view path, std::string_view walletID,
                                   std::string_view nonce, int64_t timestamp, std::string_view bodyHash);

class GovernanceSignatureVerifier {
 public:
  virtual ~GovernanceSignatureVerifier() = default;
  virtual platform::Result<GovernanceVerificationResult> VerifyGovernanceSignature(
      const platform::Context& ctx, const GovernanceSignatureEnvelope& env,
      const std::vector<uint8_t>& digest) = 0;
};

// The production verifier: the wallet's key record, else a registry key that
// derives to the wallet id; the check through the App's ML-DSA-65 verifier.
class appGovernanceSignatureVerifier final : public GovernanceSignatureVerifier {
 public:
  explicit appGovernanceSignatureVerifier(frame::App& app) : app_(&app) {}
  platform::Result<GovernanceVerificationResult> VerifyGovernanceSignature(
      const platform::Context& ctx, const GovernanceSignatureEnvelope& env,
      const std::vector<uint8_t>& digest) override;

 private:
  frame::App* app_;
};

// The signing key of an active registry node or service whose wallet is
// walletID, with the crypto profile of the last row read. Found only when
// every row carries the same key and that key's own wallet id is walletID.
platform::Result<std::optional<wallets::walletSigningRecord>> governanceRegistrySigningRecord(
    frame::App& app, const platform::Context& ctx, std::string_view walletID);

// The injected verifier, else the production one when the App has a pool and
// a lattix program that exists; nothing otherwise.
std::shared_ptr<GovernanceSignatureVerifier> governanceSignatureVerifier(frame::App& app);

class GovernanceNonceStore {
 public:
  virtual ~GovernanceNonceStore() = default;
  // False when the wallet used the nonce before.
  virtual platform::Result<bool> StoreGovernanceNonce(const platform::Context& ctx,
                                                      const GovernanceNonceRecord& record) = 0;
};

class SQLGovernanceNonceStore final : public GovernanceNonceStore {
 public:
  explicit SQLGovernanceNonceStore(platform::db::Pool* pool) : pool_(pool) {}
  platform::Result<bool> StoreGovernanceNonce(const platform::Context& ctx,
                                              const GovernanceNonceRecord& record) override;

 private:
  platform::db::Pool* pool_;
};

std::shared_ptr<GovernanceNonceStore> governanceNonceStore(frame::App& app);

// The request that passed every step: the envelope and its request hash.
struct GovernanceSignedRequest {
  GovernanceSignatureEnvelope Envelope;
  std::string RequestHash;
};

// Hooks of the sequence that differ between governance and the registry.
struct GovernanceSignedRequestSteps {
  // Runs after verification, before the nonce is stored (production readiness
  // of the governance guard); an error refuses the request.
  std::function<platform::Status()> beforeNonce;
};

// The whole sequence for one request: envelope, clock, body hash, digest,
// verifier, verification, hook, nonce. The nonce is stored last, so a refused
// request never uses it up. A payload that has no canonical form fails with
// its canonical error wrapped as "invalid request".
platform::Result<GovernanceSignedRequest> verifyGovernanceSignedRequest(
    frame::App& app, const platform::Context& ctx, std::string_view method, std::string_view path,
    const Json& payload, std::chrono::system_clock::time_point now,
    const GovernanceSignedRequestSteps& steps = {});

// Whether err is the canonical-form failure of verifyGovernanceSignedRequest.
bool isGovernanceRequestUnhashable(const platform::Error& err);

// The answer of a failed step: status, code and the error's text.
void writeGovernanceSecurityError(platform::http::ResponseWriter& w, const platform::Error& err,
                                  std::chrono::steady_clock::time_point start);

}  // namespace meshd::governance
