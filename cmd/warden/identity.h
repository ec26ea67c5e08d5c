// The node identity warden derives from the node key, its base URL and the
// owner wallet, and the optional cross-checks against configured values.
#pragma once

#include <string>

#include "config.h"
#include "platform/json/value.h"
#include "signer.h"

namespace warden {

struct nodeIdentity {
  std::string NodeID;
  std::string WalletID;
  std::string PublicKey;
  std::string NodeType;
  std::string OwnerWallet;
  std::string BaseURL;
  std::string Protocol;
  std::string CryptoProfile;

  // The printed form, keys in the fixed order.
  platform::json::Json toJSON() const;
};

std::string walletIDFromPublicKey(const Bytes& publicKey);

platform::Result<nodeIdentity> deriveNodeIdentity(const platform::Context& ctx, const protocolSigner& signer,
                                                  const agentConfig& config);

platform::Status validateConfiguredIdentity(const agentConfig& config, const nodeIdentity& identity);

// Compact JSON with "<", ">" and "&" as they are, then a line feed.
std::string compactLine(const platform::json::Json& value);

}  // namespace warden
