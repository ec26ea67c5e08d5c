// The genesis signing payload and the check of the genesis signatures, each
// verified by one run of lattix mldsa-verify.
#pragma once

#include <map>
#include <string>

#include "meshd/tools/primer_seed.h"
#include "platform/error.h"

namespace meshd::tools {

inline constexpr std::string_view kGenesisSignatureDomain = "orvek.system_chain.genesis.v1";

struct GenesisSigningMaterial {
  std::string MessageHex;   // the canonical JSON of the signing payload, lower-case hex
  std::string PayloadHash;  // its SHA3-256, lower-case hex
};

platform::Result<Json> genesisSigningPayload(const PrimerFile& seed);
platform::Result<GenesisSigningMaterial> GenesisSigningMaterialForSeed(const PrimerFile& seed);

// Wallet id to public key hex; a later signer of the same wallet wins.
std::map<std::string, std::string> genesisSignerPublicKeys(const Json& signers);

// Whether lattix accepts the signature; an error when it gave no answer.
platform::Result<bool> verifyGenesisSignatureWithCLI(const std::string& verifierPath,
                                                     const std::string& messageHex,
                                                     const std::string& signatureHex,
                                                     const std::string& publicKeyHex);

PrimerValidationResult VerifyGenesisSignatures(const std::string& verifierPath, const PrimerFile& seed);

// A whole number from any value: integers as they are, doubles truncated, an
// integer number text (clamped to 64 bits), anything else 0.
int64_t intValue(const Json& v);

}  // namespace meshd::tools
