// Install authorizations: the owner-signed permission for one host to join
// the network as a relay for one domain, and the owner key lists that both
// install authorizations and release manifests are checked against.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::release {

using SysTime = std::chrono::system_clock::time_point;

struct InstallAuthorization {
  std::string Schema;
  std::string Service;
  std::string Domain;
  std::string BootstrapRelay;
  std::string IssuedAt;
  std::string ExpiresAt;
  std::string Nonce;
  std::string AllowedChannel;
  std::string AllowedPackage;
  std::string AllowedVersion;
  std::string OperatorNote;
  std::string OwnerWalletID;
  std::string OwnerPubkey;
  std::string SignatureAlgorithm;
  std::string CryptoProfile;
  std::string Signature;
};

inline constexpr std::string_view kInstallAuthSchema = "orvek.install-authorization.v1";
inline constexpr std::string_view kBootstrapRelayLabel = "bootstrap Relay";

// Record order; bootstrap_relay, allowed_version and operator_note left out when empty.
platform::json::Json installAuthorizationJSON(const InstallAuthorization& a);
// Unknown members are ignored; a known member that is not a text (or null) fails.
platform::Result<InstallAuthorization> decodeInstallAuthorization(std::string_view bytes);

std::string CanonicalInstallAuthMessage(const InstallAuthorization& a);
// The first broken shape rule; a zero `now` skips the expiry test.
platform::Status ValidateInstallAuthShape(SysTime now, const InstallAuthorization& a);
// Shape, owner key membership, the owner wallet id against the key, and the
// ML-DSA-65 signature over the SHA3-256 digest of the canonical message
// (one lattix run at lattixPath).
platform::Status VerifyInstallAuthorization(const platform::Context& ctx, const InstallAuthorization& a,
                                            const std::vector<std::string>& ownerKeys,
                                            const std::string& lattixPath, SysTime now);

bool stringInList(std::string_view text, const std::vector<std::string>& list);

struct RelayDomain {
  std::string Domain;
  std::string Origin;
};
platform::Result<RelayDomain> validateRelayDomain(std::string_view text);
platform::Result<std::string> validateHTTPSOrigin(std::string_view text, std::string_view label);

// The owner key list document: an array of texts, or {"keys": [...]}; null
// and an object without keys give an empty list.
platform::Result<std::vector<std::string>> decodeOwnerKeys(std::string_view bytes);
// readOwnerKeys' checks and texts; the command turns the error into its fatal line.
platform::Result<std::vector<std::string>> readOwnerKeys(const std::string& path);

// The wallet id of an ML-DSA-65 public key in transport text; empty when it does not decode.
std::string walletIDOfTransportKey(std::string_view key);

// RFC 3339 with a "T", seconds, optional fraction, and Z or an offset.
platform::Result<SysTime> parseRFC3339(std::string_view text);
// 2026-12-14T18:30:00Z.
std::string formatRFC3339UTC(std::chrono::sys_seconds t);

// lattix, one batch run of one item; errors as the node's verifier gives them.
platform::Result<bool> verifyOneMLDSA65(const platform::Context& ctx, const std::string& lattixPath,
                                        std::string_view message, std::string_view signatureText,
                                        std::string_view keyText);

}  // namespace meshd::release
