// warden's configuration: every key read once from the environment at start,
// validated before any key file or relay is touched.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace warden {

using Duration = std::chrono::nanoseconds;

inline constexpr std::string_view kDefaultNodeKeyFile = "/etc/orvek/relay/node-signing-key.pem";
inline constexpr std::string_view kDefaultOwnerKeyFile = "/etc/orvek/relay/owner-signing-key.pem";
inline constexpr std::string_view kDefaultChallengeTokenFile = "/var/lib/orvek/relay/node-challenge-token";
inline constexpr std::string_view kDefaultChallengeProofFile = "/var/lib/orvek/relay/node-challenge.json";
inline constexpr std::string_view kDefaultLocalReadinessURL = "http://127.0.0.1:38982/readyz";
inline constexpr std::string_view kDefaultProtocolVersion = "3";
inline constexpr std::string_view kDefaultCryptoProfile = "qor-pq-v1";
inline constexpr Duration kDefaultHeartbeatInterval = std::chrono::seconds(60);
inline constexpr Duration kDefaultHTTPTimeout = std::chrono::seconds(10);

struct agentConfig {
  std::string OwnerWalletID;
  std::string NodeID;
  std::string NodeWalletID;
  std::string SignPublicKey;
  std::string BaseURL;
  std::string ProtocolVersion;
  std::string CryptoProfile;
  std::string PrivateKeyFile;
  std::string OwnerKeyFile;
  std::string ChallengeToken;
  std::string ChallengeProof;
  std::string LocalReadinessURL;
  std::vector<std::string> BootstrapURLs;
  Duration HeartbeatInterval{};
  Duration HTTPTimeout{};
  // Trust anchors of the HTTPS client when SSL_CERT_FILE names them; the
  // system's otherwise.
  std::string CAFile;
};

platform::Result<agentConfig> loadAgentConfig();

// An absolute https URL with a host and no user information.
bool validHTTPSURL(std::string_view text);

// The comma-separated https URLs of the text, trailing "/" removed, each once.
std::vector<std::string> csvURLs(std::string_view text);

// A duration text ("90s", "1m30s"), else whole seconds ("60"), else zero.
Duration parseAgentDuration(std::string_view text);

// The text without its trailing "/" characters.
std::string trimTrailingSlashes(std::string_view text);

}  // namespace warden
