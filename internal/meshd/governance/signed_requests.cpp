/*
 * Checks that a request body was signed by the wallet it names, then uses up its nonce.
 * verifyGovernanceSignedRequest drives the rest: the envelope is read and checked, the body is
 * hashed again, and that hash goes into the signing payload whose digest the verifier tests
 * against the signature. Verifier and nonce store come from the App when injected there, else are
 * built over its pool. Failures travel as errors identified by their text, which
 * writeGovernanceSecurityError turns into a status and code. The nonce table is the lasting state:
 * one row per wallet and nonce.
 */
#include "meshd/governance/signed_requests.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "meshd/frame/answers.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "meshd/governance/proposals.h"
#include "meshd/governance/repository.h"
#include "meshd/governance/state.h"
#include "meshd/governance/votes.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/wallets/wallet_id.h"
#include "platform/crypto/digest.h"

namespace meshd::governance {

using platform::ErrorCode;
using platform::Result;
using platform::Status;
using Clock = std::chrono::system_clock;

namespace {

// Has no row in the answer table below; callers recognise it through
// isGovernanceRequestUnhashable.
constexpr std::string_view kErrGovernanceRequestUnhashable = "governance request has no canonical form";

// Members removed before the body is hashed, since the signature and the hash itself cannot be
// part of what they cover. A new envelope member has to be added here too, or it counts as
// business data and changes the hash. A top-level "timestamp" is not listed, so it stays in the
// hashed body.
constexpr std::array<std::string_view, 9> kEnvelopeKeys = {
    "signature_envelope",    "wallet_id", "signature",
    "signing_public_key_id", "key_id",    "nonce",
    "timestamp_unix",        "body_hash", "signature_payload_version"};

// Fails with one of the fixed texts unchanged, because governanceErrorIs is later given that same
// text to pick the answer.
std::unexpected<platform::Error> fixed(ErrorCode code, std::string_view text) {
  return platform::fail(code, std::string(text));
}

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A missing member and one that strictInteger rejects look the same to the caller: nullopt.
std::optional<int64_t> integerMember(const Json& obj, std::string_view key) {
  const Json* v = obj.find(key);
  if (!v) return std::nullopt;
  auto n = strictInteger(*v);
  if (!n) return std::nullopt;
  return *n;
}

// Microseconds since the Unix epoch, with finer digits cut off; the nonce insert divides by
// 1000000 to get seconds back.
int64_t micros(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Writes the time as "timestamp_unix", which the parser reads back when no "timestamp" is present.
// The two key ids are optional and left out when empty.
Json GovernanceSignatureEnvelope::toJSON() const {
  Json out = Json::obj({{"wallet_id", WalletID},
                        {"signature", Signature},
                        {"nonce", Nonce},
                        {"timestamp_unix", TimestampUnix},
                        {"body_hash", BodyHash},
                        {"signature_payload_version", SignaturePayloadVersion}});
  if (!SigningPublicKeyID.empty()) out["signing_public_key_id"] = SigningPublicKeyID;
  if (!KeyID.empty()) out["key_id"] = KeyID;
  return out;
}

// Half-width of the clock check and also the default lifetime of a nonce row. A setting of 0 or -5
// gives 300 rather than a window that would refuse nearly everything.
int64_t governanceSignatureWindowSeconds() {
  int64_t w = frame::envInt("RELAY_GOVERNANCE_SIGNATURE_WINDOW_SECONDS", 300);
  return w < 1 ? 300 : w;
}

Result<GovernanceSignatureEnvelope> governanceSignatureEnvelopeFromPayload(const Json& payload) {
  const Json* nested = payload.find("signature_envelope");
  // The two layouts are not merged: once "signature_envelope" is an object, each field is read
  // from it, and a "nonce" beside it is ignored. If that member is missing or not an object, the
  // fields are read from the top level.
  const Json& src = (nested && nested->is_object()) ? *nested : payload;
  GovernanceSignatureEnvelope env;
  env.WalletID = governanceText(src, "wallet_id");
  env.Signature = governanceText(src, "signature");
  env.SigningPublicKeyID = governanceText(src, "signing_public_key_id");
  env.KeyID = governanceText(src, "key_id");
  env.Nonce = governanceText(src, "nonce");
  // "timestamp" wins over "timestamp_unix"; if it is present but not an integer, the second is
  // tried. With neither, TimestampUnix stays 0, which passes here and is refused later as a clock
  // error.
  if (auto ts = integerMember(src, "timestamp")) {
    env.TimestampUnix = *ts;
  } else if (auto tsu = integerMember(src, "timestamp_unix")) {
    env.TimestampUnix = *tsu;
  }
  env.BodyHash = frame::asciiLower(governanceText(src, "body_hash"));
  env.SignaturePayloadVersion = governanceText(src, "signature_payload_version");
  if (env.SignaturePayloadVersion.empty())
    env.SignaturePayloadVersion = std::string(kGovernanceSignaturePayloadVersion);
  // Checked after the version default is filled in, so a missing version is accepted while any of
  // these four being empty is not.
  if (env.WalletID.empty() || env.Signature.empty() || env.Nonce.empty() || env.BodyHash.empty()) {
    return fixed(ErrorCode::InvalidArgument, kErrGovernanceSignatureRequired);
  }
  return env;
}

// Needs no database or key, so malformed and stale requests are refused before any costly step.
Status validateGovernanceSignatureEnvelope(const GovernanceSignatureEnvelope& env, Clock::time_point now) {
  if (env.SignaturePayloadVersion != kGovernanceSignaturePayloadVersion) {
    return fixed(ErrorCode::InvalidArgument, kErrGovernanceSignatureInvalid);
  }
  if (!isGovernanceWalletID(env.WalletID))
    return fixed(ErrorCode::InvalidArgument, kErrGovernanceSignatureInvalid);
  if (env.TimestampUnix < 1) return fixed(ErrorCode::InvalidArgument, kErrGovernanceSignatureClock);
  auto window = std::chrono::seconds(governanceSignatureWindowSeconds());
  auto at = Clock::time_point(std::chrono::seconds(env.TimestampUnix));
  // Both ends are allowed. With a window of 300 and now at 1000, timestamps 700 to 1300 pass,
  // while 699 and 1301 are refused.
  if (at < now - window || at > now + window)
    return fixed(ErrorCode::InvalidArgument, kErrGovernanceSignatureClock);
  // Length counts bytes, and both 16 and 128 are accepted.
  if (env.Nonce.size() < 16 || env.Nonce.size() > 128) {
    return fixed(ErrorCode::InvalidArgument, kErrGovernanceSignatureInvalid);
  }
  if (!isHex64(env.BodyHash)) return fixed(ErrorCode::InvalidArgument, kErrGovernanceSignatureInvalid);
  return {};
}

Result<std::string> governanceRequestBodyHash(const Json& payload) {
  // A payload that is not an object is hashed as an empty object.
  Json body = payload.is_object() ? payload : Json::object();
  if (body.is_object()) {
    for (auto key : kEnvelopeKeys) body.as_object().erase(std::string(key));
  }
  return frame::canonicalHash(body);
}

// Differences are gathered over the full longer length with no early exit, so the time taken does
// not reveal where the first mismatch lies. Unequal lengths start diff at 1, so "ab" against "abc"
// fails even before the missing byte is compared as 0. Only the envelope side is lower-cased;
// computed is compared as given.
bool governanceBodyHashMatches(std::string_view computed, std::string_view envelopeHash) {
  std::string theirs = frame::asciiLower(envelopeHash);
  size_t n = std::max(computed.size(), theirs.size());
  unsigned diff = computed.size() == theirs.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char a = i < computed.size() ? static_cast<unsigned char>(computed[i]) : 0;
    unsigned char b = i < theirs.size() ? static_cast<unsigned char>(theirs[i]) : 0;
    diff |= static_cast<unsigned>(a ^ b);
  }
  return diff == 0;
}

// This is the exact content a signer has to reproduce: a changed member, name or normalisation
// makes existing signatures fail. The method is trimmed and upper-cased, so " post " becomes
// "POST"; the path is trimmed but keeps its case.
Json BuildGovernanceSigningPayload(std::string_view method, std::string_view path, std::string_view walletID,
                                   std::string_view nonce, int64_t timestamp, std::string_view bodyHash) {
  std::string m(frame::trimSpace(method));
  for (auto& c : m) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return Json::obj({{"version", kGovernanceSignaturePayloadVersion},
                    {"method", m},
                    {"path", frame::trimSpace(path)},
                    {"wallet_id", frame::trimSpace(walletID)},
                    {"nonce", frame::trimSpace(nonce)},
                    {"timestamp", timestamp},
                    {"body_hash", frame::asciiLower(frame::trimSpace(bodyHash))}});
}

// Each refusal here is a successful but empty result, so a failed query and a wallet with no row
// look alike to the caller.
Result<std::optional<wallets::walletSigningRecord>> governanceRegistrySigningRecord(
    frame::App& app, const platform::Context& ctx, std::string_view walletID) {
  using Found = std::optional<wallets::walletSigningRecord>;
  auto* pool = app.hotPool();
  if (!pool || !wallets::isWalletID(walletID)) return Found();
  auto conn = pool->acquire(ctx);
  if (!conn) return Found();
  // Node rows sort before service rows through "part". When a wallet has both with the same key,
  // the service row is read last and the profile ends as 'qor-pq-v1'.
  auto rows =
      conn->query(ctx,
                  "SELECT sign_pubkey, crypto_profile FROM (SELECT 1 AS part, sign_pubkey, crypto_profile"
                  " FROM network_nodes WHERE status = 'active' AND node_wallet_id = $1"
                  " AND btrim(sign_pubkey) <> ''"
                  " UNION ALL SELECT 2, sign_pubkey, 'qor-pq-v1' FROM network_services"
                  " WHERE status = 'active' AND service_wallet_id = $1 AND btrim(sign_pubkey) <> '') keys"
                  " ORDER BY part",
                  {std::string(walletID)});
  if (!rows) return Found();
  std::optional<std::string> key;
  std::string profile;
  for (auto row : *rows) {
    auto k = row.get<std::string>(0);
    auto p = row.get<std::optional<std::string>>(1);
    if (!k || !p) return Found();
    // Two different keys for one wallet make the signer ambiguous, so neither is used.
    if (key && *key != *k) return Found();
    key = *k;
    profile = p->value_or("");
  }
  if (!key) return Found();
  // A registry row names the wallet it belongs to; its key counts for that
  // wallet only when the key itself derives to that wallet id.
  auto bytes = traffic::decodeMLDSATransport(*key);
  if (!bytes) return Found();
  auto derived = wallets::deriveWalletIDFromSignPublicKey(frame::encodeBase64URLRaw(*bytes), "ML-DSA-65");
  if (!derived || *derived != walletID) return Found();
  // Decoded above already: the signature check takes this decoding.
  return Found(wallets::walletSigningRecord{
      *key, "ML-DSA-65", profile,
      std::make_shared<const std::optional<std::vector<std::uint8_t>>>(std::move(bytes))});
}

Result<GovernanceVerificationResult> appGovernanceSignatureVerifier::VerifyGovernanceSignature(
    const platform::Context& ctx, const GovernanceSignatureEnvelope& env,
    const std::vector<uint8_t>& digest) {
  auto records = wallets::fetchWalletSigningRecords(*app_, ctx, {env.WalletID});
  if (!records) return platform::fail(records.error());
  std::optional<wallets::walletSigningRecord> record;
  // The registry is asked only when the wallet has no record or an unusable one; a usable wallet
  // key takes precedence.
  if (auto it = records->find(env.WalletID); it != records->end() && it->second.usable()) {
    record = it->second;
  } else {
    auto registry = governanceRegistrySigningRecord(*app_, ctx, env.WalletID);
    if (registry && *registry && (*registry)->usable()) record = **registry;
  }
  if (!record) return fixed(ErrorCode::InvalidArgument, kErrGovernanceSignatureInvalid);
  auto key = record->decodedKey();
  auto sig = traffic::decodeMLDSATransport(env.Signature);
  // A key or signature that does not decode counts as an invalid signature, not as a verifier
  // failure.
  if (!key || !sig) return fixed(ErrorCode::InvalidArgument, kErrGovernanceSignatureInvalid);
  traffic::mldsaVerifyItem item{digest, std::move(*sig), std::move(*key)};
  auto ok = traffic::verifyMLDSA65Batch(*app_, ctx, std::span(&item, 1));
  // An error here means the check could not be run. The wrap marks it as verifier unavailable,
  // which is answered with 503, while a signature that was checked and failed comes back as OK =
  // false.
  if (!ok) return platform::fail(ok.error().wrap(std::string(kErrGovernanceVerifierUnavailable)));
  // The size test guards the index. The key id is echoed from the envelope and plays no part in
  // choosing the key.
  return GovernanceVerificationResult{ok->size() == 1 && (*ok)[0], env.WalletID, env.SigningPublicKeyID};
}

std::shared_ptr<GovernanceSignatureVerifier> governanceSignatureVerifier(frame::App& app) {
  // An injected verifier is returned before the pool and program are looked at, so it works
  // without either.
  if (app.governance && app.governance->verifier) return app.governance->verifier;
  const auto& pq = app.cfg.PQ;
  // F_OK tests that the path exists, not that it can be executed. The nullptr becomes the
  // verifier-unavailable error in the caller.
  if (!app.hotPool() || !pq.Configured || pq.Path.empty() || ::access(pq.Path.c_str(), F_OK) != 0)
    return nullptr;
  return std::make_shared<appGovernanceSignatureVerifier>(app);
}

Result<bool> SQLGovernanceNonceStore::StoreGovernanceNonce(const platform::Context& ctx,
                                                           const GovernanceNonceRecord& record) {
  if (!pool_) return fixed(ErrorCode::Unavailable, kErrGovernanceNonceStoreUnavailable);
  // A default-constructed time, the epoch, means "not set": creation falls back to the current
  // time and expiry to creation plus the window.
  auto created = record.CreatedAt == Clock::time_point{} ? Clock::now() : record.CreatedAt;
  auto expires = record.ExpiresAt == Clock::time_point{}
                     ? created + std::chrono::seconds(governanceSignatureWindowSeconds())
                     : record.ExpiresAt;
  auto conn = pool_->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  // Insert and replay check are one statement, so of two simultaneous requests with the same
  // wallet and nonce only one gets a row. The conflict test does not look at expires_at: a row
  // blocks its nonce for as long as it exists. $5 fills both created_at and used_at.
  auto rows = conn->query(
      ctx,
      "INSERT INTO governance_request_nonces (wallet_id, nonce, request_hash, timestamp_unix, created_at,"
      " expires_at, used_at) VALUES ($1, $2, $3, $4, to_timestamp($5::double precision / 1000000),"
      " to_timestamp($6::double precision / 1000000), to_timestamp($5::double precision / 1000000))"
      " ON CONFLICT (wallet_id, nonce) DO NOTHING RETURNING 1",
      {record.WalletID, record.Nonce, record.RequestHash, record.TimestampUnix, micros(created),
       micros(expires)});
  if (!rows) return platform::fail(std::move(rows.error()));
  // RETURNING gives one row for a fresh nonce and none on conflict, so an empty answer means
  // replay, not failure.
  return rows->size() > 0;
}

std::shared_ptr<GovernanceNonceStore> governanceNonceStore(frame::App& app) {
  if (app.governance && app.governance->nonces) return app.governance->nonces;
  if (!app.hotPool()) return nullptr;
  // A new store for each call is enough, because it holds just the pool pointer and the nonces
  // live in the table.
  return std::make_shared<SQLGovernanceNonceStore>(app.hotPool());
}

bool isGovernanceRequestUnhashable(const platform::Error& err) {
  return governanceErrorIs(err, kErrGovernanceRequestUnhashable);
}

Result<GovernanceSignedRequest> verifyGovernanceSignedRequest(frame::App& app, const platform::Context& ctx,
                                                              std::string_view method, std::string_view path,
                                                              const Json& payload, Clock::time_point now,
                                                              const GovernanceSignedRequestSteps& steps) {
  auto env = governanceSignatureEnvelopeFromPayload(payload);
  if (!env) return platform::fail(env.error());
  if (auto st = validateGovernanceSignatureEnvelope(*env, now); !st) return platform::fail(st.error());
  auto body = governanceRequestBodyHash(payload);
  if (!body) return platform::fail(body.error().wrap(std::string(kErrGovernanceRequestUnhashable)));
  if (!governanceBodyHashMatches(*body, env->BodyHash)) {
    return fixed(ErrorCode::InvalidArgument, kErrGovernanceBodyHashMismatch);
  }
  // Built from the recomputed body hash together with method and path, so a signature made for one
  // route or body does not verify for another.
  auto requestHash = frame::canonicalHash(
      BuildGovernanceSigningPayload(method, path, env->WalletID, env->Nonce, env->TimestampUnix, *body));
  if (!requestHash)
    return platform::fail(requestHash.error().wrap(std::string(kErrGovernanceRequestUnhashable)));
  // The signature covers the raw digest bytes, not their hex text.
  auto digest = platform::crypto::hexDecode(*requestHash);
  if (!digest) return platform::fail(digest.error());
  auto verifier = governanceSignatureVerifier(app);
  if (!verifier) return fixed(ErrorCode::Unavailable, kErrGovernanceVerifierUnavailable);
  auto verified = verifier->VerifyGovernanceSignature(ctx, *env, *digest);
  if (!verified) return platform::fail(verified.error());
  // A verifier may leave WalletID empty; if it names one, it has to be the envelope's.
  if (!verified->OK || (!verified->WalletID.empty() && verified->WalletID != env->WalletID)) {
    return fixed(ErrorCode::InvalidArgument, kErrGovernanceSignatureInvalid);
  }
  // Must stay ahead of the nonce insert: a request refused by the hook can then be sent again with
  // the same nonce while its timestamp is still in the window.
  if (steps.beforeNonce) {
    if (auto st = steps.beforeNonce(); !st) return platform::fail(st.error());
  }
  auto nonces = governanceNonceStore(app);
  if (!nonces) return fixed(ErrorCode::Unavailable, kErrGovernanceNonceStoreUnavailable);
  GovernanceNonceRecord record{env->WalletID,
                               env->Nonce,
                               *requestHash,
                               now,
                               now + std::chrono::seconds(governanceSignatureWindowSeconds()),
                               env->TimestampUnix};
  auto stored = nonces->StoreGovernanceNonce(ctx, record);
  if (!stored) return platform::fail(stored.error());
  if (!*stored) return fixed(ErrorCode::AlreadyExists, kErrGovernanceNonceReplay);
  // The moves come last, since the nonce record above copies from both values.
  return GovernanceSignedRequest{std::move(*env), std::move(*requestHash)};
}

void writeGovernanceSecurityError(platform::http::ResponseWriter& w, const platform::Error& err,
                                  std::chrono::steady_clock::time_point start) {
  struct Mapping {
    std::string_view text;
    int status;
    std::string_view code;
  };
  static constexpr Mapping kMappings[] = {
      {kErrGovernanceSignatureRequired, 401, "GOVERNANCE_SIGNATURE_REQUIRED"},
      {kErrGovernanceVerifierUnavailable, 503, "GOVERNANCE_SIGNATURE_VERIFIER_UNAVAILABLE"},
      {kErrGovernanceSignatureClock, 401, "GOVERNANCE_SIGNATURE_TIMESTAMP_INVALID"},
      {kErrGovernanceNonceReplay, 409, "GOVERNANCE_NONCE_REPLAY"},
      {kErrGovernanceBodyHashMismatch, 401, "GOVERNANCE_BODY_HASH_MISMATCH"},
      {kErrGovernanceSignerMismatch, 401, "GOVERNANCE_WALLET_ID_MISMATCH"},
      {kErrGovernanceNonceStoreUnavailable, 503, "GOVERNANCE_NONCE_STORE_UNAVAILABLE"},
  };
  // Answer for errors with no row in the table, the plain invalid signature among them; these keep
  // their own message.
  int status = 401;
  std::string_view code = "GOVERNANCE_SIGNATURE_INVALID";
  std::string message = err.message();
  // The first match wins, and its fixed text replaces the message, so the cause inside a wrapped
  // error is not sent to the client.
  for (const auto& m : kMappings) {
    if (governanceErrorIs(err, m.text)) {
      status = m.status;
      code = m.code;
      message = m.text;
      break;
    }
  }
  frame::writeLegacyCompatibleJSON(
      w, status, Json::obj({{"status", "error"}, {"error_code", code}, {"message", message}}), start);
}

}  // namespace meshd::governance
