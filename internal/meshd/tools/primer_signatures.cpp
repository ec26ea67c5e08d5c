/*
 * Builds the message that genesis signers sign and checks a seed's signatures against it. The
 * settings are reduced to a hash and joined with the genesis terms into one payload, which is
 * written as canonical JSON. The hex of those bytes goes to the verifier process, and their
 * SHA3-256 hash is what each signature must name. VerifyGenesisSignatures drives this, building
 * the message once and then running the verifier for one signature at a time. Nothing is kept
 * between calls.
 */
#include "meshd/tools/primer_signatures.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include "meshd/frame/canonical.h"
#include "meshd/frame/text.h"
#include "meshd/traffic/lattix_pool.h"
#include "platform/crypto/digest.h"
#include "platform/json/reader.h"

namespace meshd::tools {

using platform::ErrorCode;
using platform::Result;

namespace {

// Serves both as an error code and as the start of the messages from
// verifyGenesisSignatureWithCLI, which keeps a verifier that gave no answer apart from a signature
// it rejected.
constexpr std::string_view kVerifierUnavailable = "GENESIS_SIGNATURE_VERIFIER_UNAVAILABLE";
constexpr std::string_view kSignatureInvalid = "GENESIS_SIGNATURE_INVALID";

// The first of the keys whose value is a text, else empty.
std::string firstTextOf(const Json& dict, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    const Json* v = dict.find(k);
    // An empty text also ends the search: with "sign_public_key_hex" empty and "public_key" set to
    // "ab", the result is empty.
    if (v && v->is_string()) return v->as_string();
  }
  return {};
}

std::string textOf(const Json& dict, std::string_view key) {
  const Json* v = dict.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// For index 2 and ".signature_hex" this gives genesis_signatures[2].signature_hex.
std::string indexedPath(size_t i, std::string_view suffix = {}) {
  return "genesis_signatures[" + std::to_string(i) + "]" + std::string(suffix);
}

}  // namespace

int64_t intValue(const Json& v) {
  switch (v.kind()) {
    case platform::json::Kind::Int:
      return v.as_int();
    case platform::json::Kind::Uint:
      // Clamped first, because a plain cast of a larger value would come out negative.
      return v.as_uint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(v.as_uint());
    case platform::json::Kind::Double: {
      double d = v.as_double();
      // Casting NaN or a double outside the int64_t range is undefined behaviour, so those cases
      // are settled before the cast. The bounds are 2^63 and its negative. Within them 2.9 gives 2
      // and -2.9 gives -2.
      if (std::isnan(d)) return 0;
      if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
      if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    case platform::json::Kind::NumberText: {
      auto r = frame::readDecimalInt64(v.as_number_text());
      // Malformed text becomes 0, while an integer out of range keeps the clamped value.
      return r.status == frame::IntTextStatus::Syntax ? 0 : r.value;
    }
    default:
      return 0;
  }
}

Result<Json> genesisSigningPayload(const PrimerFile& seed) {
  auto settings = seedSettingsDictionary(seed);
  if (!settings) return std::unexpected(settings.error());
  auto settingsHash = frame::canonicalHash(*settings);
  if (!settingsHash) return std::unexpected(settingsHash.error());
  // Without a settings hash to compare, one named in the genesis is not checked here; the computed
  // hash is signed in any case.
  if (auto terms = checkSeedGenesisTerms(seed, nullptr); !terms) return std::unexpected(terms.error());
  Json body = Json::object();
  body["network_id"] = seedNetworkID(seed);
  body["system_root_block_id"] = seedRootBlockID(seed);
  body["settings_hash"] = *settingsHash;
  body["genesis_signer_threshold"] = seed.GenesisSignerThreshold;
  body["genesis_signers"] = seedList(seed.GenesisSigners);
  body["self_reference_policy"] = "genesis_entry_hash_excluded_from_hash";
  if (seed.Genesis.is_object()) {
    // Genesis fields are laid over the seed-level ones, so a network_id in the genesis replaces
    // the one set above. Changing this order would change the signed bytes.
    for (const auto& [k, v] : seed.Genesis.as_object()) {
      // An entry hash cannot be part of what it hashes, nor signatures part of what they sign, and
      // settings_hash must stay the one computed above.
      if (k == "genesis_entry_hash" || k == "genesis_signatures" || k == "settings_hash") continue;
      body[k] = v;
    }
  }
  Json payload = Json::object();
  payload["domain"] = kGenesisSignatureDomain;
  payload["payload_version"] = 1;
  payload["payload"] = std::move(body);
  return payload;
}

Result<GenesisSigningMaterial> GenesisSigningMaterialForSeed(const PrimerFile& seed) {
  auto payload = genesisSigningPayload(seed);
  if (!payload) return std::unexpected(payload.error());
  auto bytes = frame::canonicalJSON(*payload);
  if (!bytes) return std::unexpected(bytes.error());
  GenesisSigningMaterial m;
  // Both results come from the same canonical bytes. The hash is taken over the JSON itself, not
  // over its hex form.
  m.MessageHex = platform::crypto::hexEncode(std::string_view(*bytes));
  m.PayloadHash = frame::sha3Hex(*bytes);
  return m;
}

std::map<std::string, std::string> genesisSignerPublicKeys(const Json& signers) {
  std::map<std::string, std::string> out;
  if (!signers.is_array()) return out;
  for (const auto& s : signers.as_array()) {
    if (!s.is_object()) continue;
    std::string wallet = textOf(s, "wallet_id");
    std::string key = firstTextOf(s, {"sign_public_key_hex", "public_key"});
    // An incomplete signer is dropped without an error here; a signature by that wallet later
    // fails as not being in genesis_signers.
    if (wallet.empty() || key.empty()) continue;
    out[wallet] = key;
  }
  return out;
}

Result<bool> verifyGenesisSignatureWithCLI(const std::string& verifierPath, const std::string& messageHex,
                                           const std::string& signatureHex, const std::string& publicKeyHex) {
  auto unavailable = [](std::string why) {
    return platform::fail(ErrorCode::Unavailable, std::string(kVerifierUnavailable) + ": " + why);
  };
  // The limit applies to one run, so checking five signatures may take close to 50 seconds.
  auto ctx = platform::Context::background().with_timeout(std::chrono::seconds(10));
  auto run =
      traffic::runChildProcess(ctx, verifierPath, {"mldsa-verify", messageHex, signatureHex, publicKeyHex},
                               std::nullopt, /*searchPath=*/true);
  if (!run) return unavailable(run.error().message());
  if (!run->Succeeded) {
    // The verifier's own words on stderr are preferred; the process failure or exit text fills in
    // when it printed nothing but blanks.
    std::string why(frame::trimSpace(run->Stderr));
    if (why.empty()) why = run->Failure ? run->Failure->message() : run->ExitText;
    return unavailable(why);
  }
  auto out = platform::json::parse(run->Stdout);
  if (!out) return unavailable("invalid verifier JSON: " + out.error().message());
  if (!out->is_object()) return unavailable("invalid verifier JSON: the answer is not a JSON object");
  const Json* ok = out->find("ok");
  // A missing or null "ok" counts as a rejection, whereas a value of another kind counts as no
  // answer.
  if (!ok || ok->is_null()) return false;
  if (!ok->is_bool()) return unavailable("invalid verifier JSON: \"ok\" is not a boolean");
  return ok->as_bool();
}

// Passing means that each listed signature verified, not merely enough of them: with a threshold
// of 2 and three signatures, one bad one fails the seed. As repeated signers are refused, the list
// length equals the number of distinct wallets.
PrimerValidationResult VerifyGenesisSignatures(const std::string& verifierPath, const PrimerFile& seed) {
  using R = PrimerValidationResult;
  const Json signatures = seedList(seed.GenesisSignatures);
  // A threshold below 1 becomes 3, so a seed that leaves it out cannot pass with an empty list.
  const int64_t required = seed.GenesisSignerThreshold >= 1 ? seed.GenesisSignerThreshold : 3;
  // Counted before the verifier path is looked at, so an unsigned seed reports missing signatures
  // even when no verifier is configured.
  if (static_cast<int64_t>(signatures.size()) < required) {
    return R::failure("GENESIS_SIGNATURES_MISSING", "genesis signatures do not meet threshold",
                      "genesis_signatures");
  }
  if (frame::trimSpace(verifierPath).empty()) {
    return R::failure(std::string(kVerifierUnavailable),
                      "ML-DSA genesis signature verifier is not configured", "genesis_signatures");
  }
  auto material = GenesisSigningMaterialForSeed(seed);
  if (!material)
    return R::failure("PRIMER_VALIDATION_FAILED", material.error().message(), "genesis_signatures");
  const auto keys = genesisSignerPublicKeys(seed.GenesisSigners);
  std::set<std::string> verified;
  const auto& list = signatures.as_array();
  for (size_t i = 0; i < list.size(); ++i) {
    const Json& sig = list[i];
    if (!sig.is_object()) {
      return R::failure(std::string(kSignatureInvalid), "genesis signature must be an object",
                        indexedPath(i));
    }
    std::string signer = firstTextOf(sig, {"signer_wallet_id", "wallet_id"});
    std::string hash = firstTextOf(sig, {"message_hash", "payload_hash"});
    std::string signatureHex = firstTextOf(sig, {"signature_hex", "signature"});
    // These comparisons need no process, so they come first. The hash test catches a signature
    // made for other seed contents before the verifier is started.
    if (textOf(sig, "type") != "network_genesis_signature" ||
        textOf(sig, "domain") != kGenesisSignatureDomain ||
        textOf(sig, "signature_algorithm") != "ML-DSA-65" || textOf(sig, "crypto_profile") != "qor-pq-v1" ||
        hash != material->PayloadHash || signer.empty() || signatureHex.empty()) {
      return R::failure(std::string(kSignatureInvalid), "genesis signature envelope is invalid",
                        indexedPath(i));
    }
    auto key = keys.find(signer);
    if (key == keys.end()) {
      return R::failure(std::string(kSignatureInvalid), "genesis signature signer is not in genesis_signers",
                        indexedPath(i, ".signer_wallet_id"));
    }
    // Without this test one wallet listed three times would fill a threshold of 3.
    if (verified.contains(signer)) {
      return R::failure(std::string(kSignatureInvalid), "duplicate genesis signer signature",
                        indexedPath(i, ".signer_wallet_id"));
    }
    auto ok = verifyGenesisSignatureWithCLI(verifierPath, material->MessageHex, signatureHex, key->second);
    if (!ok) return R::failure(std::string(kVerifierUnavailable), ok.error().message(), "genesis_signatures");
    if (!*ok) {
      return R::failure(std::string(kSignatureInvalid), "ML-DSA genesis signature verification failed",
                        indexedPath(i, ".signature_hex"));
    }
    verified.insert(signer);
  }
  R ok;
  ok.OK = true;
  return ok;
}

}  // namespace meshd::tools
