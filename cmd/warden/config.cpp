/*
 * Builds one agentConfig from environment variables and refuses values that break its form or
 * range rules. loadAgentConfig first fills the fields through small helpers that trim a value and
 * apply a fallback name or a default, then runs its checks in order, so the first failed check
 * decides the error. The URL and duration helpers take plain text and keep no state, so they also
 * work apart from the environment.
 */
#include "config.h"

#include <cstdlib>
#include <optional>

#include "meshd/frame/durations.h"
#include "meshd/frame/env.h"
#include "meshd/frame/text.h"

namespace warden {
namespace {

using meshd::frame::trimSpace;

// The trimmed value; empty when unset or blank, so the fallback applies.
std::string wardenEnvText(const char* key) {
  // getenv gives null for an unset name, and a std::string must not be built from null.
  const char* v = std::getenv(key);
  return v ? std::string(trimSpace(v)) : std::string();
}

// Tries key, then fallbackKey, then def. A blank key counts as missing, so a RELAY_NODE_BASE_URL
// of spaces gives way to RELAY_PUBLIC_URL; a null fallbackKey skips the second lookup.
std::string wardenEnvOr(const char* key, const char* fallbackKey, std::string_view def) {
  std::string v = wardenEnvText(key);
  if (v.empty() && fallbackKey) v = wardenEnvText(fallbackKey);
  return v.empty() ? std::string(def) : v;
}

// The default covers unset or blank text alone. Unreadable text such as "soon" becomes zero, which
// the range checks in loadAgentConfig then refuse.
Duration wardenEnvDuration(const char* key, Duration def) {
  std::string v = wardenEnvText(key);
  return v.empty() ? def : parseAgentDuration(v);
}

// The credentials directory's file wins over the explicit setting.
std::string wardenKeyPath(const char* credentialName, const char* key, std::string_view def) {
  std::string dir = wardenEnvText("CREDENTIALS_DIRECTORY");
  // With the directory set to /run/c, the node key path is /run/c/relay-node-key.pem even when
  // RELAY_NODE_PRIVATE_KEY_FILE is set. Whether the file exists is not looked at here.
  if (!dir.empty()) return dir + "/" + credentialName;
  return wardenEnvOr(key, nullptr, def);
}

bool walletIDForm(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string trimTrailingSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

bool validHTTPSURL(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = text.substr(0, colon);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // A scheme starts with a letter; digits, "+", "-" and "." may follow from the second character
    // on.
    if (!alpha && (i == 0 || !other)) return false;
  }
  if (meshd::frame::asciiLower(scheme) != "https") return false;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  for (char c : text) {
    // The cast matters where char is signed: without it, bytes from 0x80 up would compare as
    // negative and be refused as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  // A port, when written, is digits only; a bracketed IPv6 host keeps its colons.
  std::string_view host = authority;
  // front() relies on the empty authority having been refused above. For "[::1]:8443" just ":8443"
  // goes on to the port check.
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    host = after;
    if (host.empty()) return true;
  }
  if (auto p = host.rfind(':'); p != std::string_view::npos) {
    std::string_view port = host.substr(p + 1);
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
  }
  return true;
}

std::vector<std::string> csvURLs(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // "<=" allows one last empty piece after a trailing comma, where pos equals the size. Empty
  // pieces fail validHTTPSURL and drop out.
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    std::string_view piece =
        text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    std::string url = trimTrailingSlashes(trimSpace(piece));
    if (validHTTPSURL(url)) {
      bool seen = false;
      for (const auto& u : out) seen = seen || u == url;
      if (!seen) out.push_back(std::move(url));
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

Duration parseAgentDuration(std::string_view text) {
  if (auto d = meshd::frame::parseDuration(text)) return *d;
  auto n = meshd::frame::readDecimalInt64(text);
  // Text that is no integer ends as zero. Otherwise the number counts as seconds of 1,000,000,000
  // ns, so "60" gives one minute.
  if (n.status == meshd::frame::IntTextStatus::Syntax) return Duration::zero();
  return meshd::frame::saturatingDuration(n.value, 1'000'000'000);
}

platform::Result<agentConfig> loadAgentConfig() {
  agentConfig c;
  c.OwnerWalletID = wardenEnvText("RELAY_NODE_OWNER_WALLET_ID");
  c.NodeID = wardenEnvText("RELAY_NODE_ID");
  c.NodeWalletID = wardenEnvText("RELAY_NODE_WALLET_ID");
  c.SignPublicKey = wardenEnvText("RELAY_NODE_SIGN_PUBKEY");
  // BaseURL goes into the node id hash, so trimming the slash keeps both spellings of one URL on
  // the same node id.
  c.BaseURL = trimTrailingSlashes(wardenEnvOr("RELAY_NODE_BASE_URL", "RELAY_PUBLIC_URL", ""));
  c.ProtocolVersion = wardenEnvOr("RELAY_NODE_PROTOCOL_VERSION", nullptr, kDefaultProtocolVersion);
  c.CryptoProfile = wardenEnvOr("RELAY_NODE_CRYPTO_PROFILE", nullptr, kDefaultCryptoProfile);
  c.PrivateKeyFile = wardenKeyPath("relay-node-key.pem", "RELAY_NODE_PRIVATE_KEY_FILE", kDefaultNodeKeyFile);
  c.OwnerKeyFile =
      wardenKeyPath("relay-owner-key.pem", "RELAY_NODE_OWNER_PRIVATE_KEY_FILE", kDefaultOwnerKeyFile);
  c.ChallengeToken = wardenEnvOr("RELAY_NODE_CHALLENGE_TOKEN_FILE", nullptr, kDefaultChallengeTokenFile);
  c.ChallengeProof = wardenEnvOr("RELAY_NODE_CHALLENGE_FILE", nullptr, kDefaultChallengeProofFile);
  c.LocalReadinessURL = wardenEnvOr("RELAY_NODE_LOCAL_READINESS_URL", nullptr, kDefaultLocalReadinessURL);
  c.BootstrapURLs = csvURLs(wardenEnvOr("RELAY_NODE_BOOTSTRAP_URLS", "KNOWN_PEERS", ""));
  c.HeartbeatInterval = wardenEnvDuration("RELAY_NODE_HEARTBEAT_INTERVAL", kDefaultHeartbeatInterval);
  c.HTTPTimeout = wardenEnvDuration("RELAY_NODE_HTTP_TIMEOUT", kDefaultHTTPTimeout);
  c.CAFile = wardenEnvText("SSL_CERT_FILE");

  using std::chrono::seconds;
  if (!walletIDForm(c.OwnerWalletID))
    return platform::fail(platform::ErrorCode::InvalidArgument,
                          "RELAY_NODE_OWNER_WALLET_ID must be 32 ASCII alphanumeric characters");
  if (!validHTTPSURL(c.BaseURL))
    return platform::fail(platform::ErrorCode::InvalidArgument, "RELAY_NODE_BASE_URL must be an https URL");
  // csvURLs drops bad entries silently, so one valid URL among several is enough to pass.
  if (c.BootstrapURLs.empty())
    return platform::fail(platform::ErrorCode::InvalidArgument,
                          "RELAY_NODE_BOOTSTRAP_URLS must contain at least one https URL");
  // Both bounds are inclusive. An unreadable interval arrives here as zero and fails.
  if (c.HeartbeatInterval < seconds(10) || c.HeartbeatInterval > seconds(600))
    return platform::fail(platform::ErrorCode::InvalidArgument,
                          "RELAY_NODE_HEARTBEAT_INTERVAL must be between 10s and 10m");
  if (c.HTTPTimeout < seconds(1) || c.HTTPTimeout > seconds(60))
    return platform::fail(platform::ErrorCode::InvalidArgument,
                          "RELAY_NODE_HTTP_TIMEOUT must be between 1s and 1m");
  return c;
}

}  // namespace warden
