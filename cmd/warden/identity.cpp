/*
 * Derives the node's identity from its public key and the configuration, then compares it with
 * configured values. The key yields the wallet id, which is hashed with the base URL, node type
 * and owner wallet to give the node id. The same identity can be printed as one JSON line.
 */
#include "identity.h"

#include "meshd/frame/canonical.h"
#include "meshd/frame/encoding.h"
#include "meshd/wallets/wallet_id.h"
#include "platform/crypto/digest.h"
#include "platform/json/writer.h"

namespace warden {

using platform::json::Json;

Json nodeIdentity::toJSON() const {
  return Json::rec({{"node_id", NodeID},
                    {"node_wallet_id", WalletID},
                    {"sign_pubkey", PublicKey},
                    {"node_type", NodeType},
                    {"owner_wallet_id", OwnerWallet},
                    {"base_url", BaseURL},
                    {"protocol_version", Protocol},
                    {"crypto_profile", CryptoProfile}});
}

// Hashes the raw key bytes with SHA3-256 and writes the digest in base62. Onboarding uses the same
// function to match the owner key to its configured wallet.
std::string walletIDFromPublicKey(const Bytes& publicKey) {
  auto digest = platform::crypto::sha3_256(std::span<const std::uint8_t>(publicKey));
  return meshd::wallets::base62FromBytes(digest, 32);
}

platform::Result<nodeIdentity> deriveNodeIdentity(const platform::Context& ctx, const protocolSigner& signer,
                                                  const agentConfig& config) {
  auto key = signer.PublicKey(ctx);
  if (!key) return std::unexpected(key.error());
  nodeIdentity id;
  id.WalletID = walletIDFromPublicKey(*key);
  // Changing the key, base URL or owner wallet changes the node id. The protocol version and
  // crypto profile stay outside the hash, so changing them keeps it.
  auto hash = meshd::frame::canonicalHash(Json::obj({{"base_url", config.BaseURL},
                                                     {"node_type", "relay"},
                                                     {"node_wallet_id", id.WalletID},
                                                     {"owner_wallet_id", config.OwnerWalletID}}));
  if (!hash) return std::unexpected(hash.error().wrap("node identity hash"));
  // The prefix and the first 24 characters of the hash make an id of 29 characters.
  id.NodeID = "node-" + hash->substr(0, 24);
  id.PublicKey = meshd::frame::encodeBase64URLRaw(std::span<const std::uint8_t>(*key));
  id.NodeType = "relay";
  id.OwnerWallet = config.OwnerWalletID;
  id.BaseURL = config.BaseURL;
  id.Protocol = config.ProtocolVersion;
  id.CryptoProfile = config.CryptoProfile;
  return id;
}

// An empty configured value skips its comparison. Otherwise the match is exact, case included, and
// the first mismatch is the one reported.
platform::Status validateConfiguredIdentity(const agentConfig& config, const nodeIdentity& identity) {
  using platform::ErrorCode;
  if (!config.NodeWalletID.empty() && config.NodeWalletID != identity.WalletID)
    return platform::fail(ErrorCode::InvalidArgument, "RELAY_NODE_WALLET_ID does not match the private key");
  if (!config.SignPublicKey.empty() && config.SignPublicKey != identity.PublicKey)
    return platform::fail(ErrorCode::InvalidArgument,
                          "RELAY_NODE_SIGN_PUBKEY does not match the private key");
  if (!config.NodeID.empty() && config.NodeID != identity.NodeID)
    return platform::fail(ErrorCode::InvalidArgument,
                          "RELAY_NODE_ID does not match the canonical node identity");
  return {};
}

std::string compactLine(const Json& value) {
  platform::json::WriteOptions opts;
  opts.escape.html = false;
  opts.trailing_newline = true;
  auto s = platform::json::dump(value, opts);
  // A failed dump still gives callers a complete line, holding an empty object.
  return s ? *s : std::string("{}\n");
}

}  // namespace warden
