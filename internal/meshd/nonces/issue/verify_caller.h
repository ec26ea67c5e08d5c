// Who may consume a nonce: the storage node of the nonce's server wallet. A
// storage node proves a verify with the peer-signature scheme of the relays,
// signed by the key it registered; a relay that forwards a verify proves
// itself and names the server wallets of the storage node it checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/nonces/issue/verify_rows.h"
#include "platform/context.h"
#include "platform/http/request.h"

namespace meshd::nonces {

// Sent by a forwarding relay: the proven caller's server wallets, comma-joined.
inline constexpr std::string_view kNonceVerifyServersHeader = "X-Orvek-Nonce-Verify-Server-Wallets";

struct walletNonceVerifyCaller {
  // The server wallets the caller may consume for; none while peer signatures
  // are switched off (any caller).
  walletNonceServers Servers;
  // Why the caller is not accepted; empty when it is.
  std::string Refusal;
};

// The caller of a verify: a storage node (verified ownership, not removed or
// blocked) whose registered base URL gives the peer id it names and whose
// key signed the call; or, for a forwarded call, a registered relay that
// signed it, speaking for the server wallets it names.
walletNonceVerifyCaller walletNonceVerifyCallerOf(frame::App& app, const platform::Context& ctx,
                                                  const platform::http::Request& req, bool forwarded);

// The node_wallet_ids and keys of the storage nodes whose base URL gives the peer id.
struct storageNodeKeys {
  std::vector<std::string> WalletIDs;
  std::vector<std::vector<std::uint8_t>> Keys;  // parallel to WalletIDs
};
platform::Result<storageNodeKeys> registeredStorageNodeKeys(frame::App& app, const platform::Context& ctx,
                                                            std::string_view peerID);

}  // namespace meshd::nonces
