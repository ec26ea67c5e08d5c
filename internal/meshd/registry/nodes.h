// Node records of the network registry and the store that lists them. Built so
// far: the row reader and the node listing, which the sync peer list reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/db/pool.h"
#include "platform/db/rows.h"
#include "platform/error.h"

namespace meshd::registry {

// One relay or storage node, as its network_nodes row reads back.
struct NetworkNodeRecord {
  std::string NodeID;
  std::string NodeType;
  std::string OwnerWalletID;
  std::string NodeWalletID;
  std::string SignPubkey;
  std::string TLSCertFingerprint;  // NULL reads as empty
  std::string BaseURL;
  std::string WSSURL;  // NULL reads as empty
  std::string ProtocolVersion;
  std::string CryptoProfile;
  std::vector<std::string> Capabilities;
  std::string Status;
  std::string JoinFeeUnits;
  std::string JoinFeeStatus;
  std::string JoinFeeTxHash;
  std::string ChallengeStatus;
  std::string ApprovedVoteID;
  std::string SystemEntryHash;
  // Derived on reading: "operator_bootstrap" for nodes the operator enrolled.
  std::string Source;
  std::string Reason;
  int64_t CreatedAt = 0;  // Unix seconds
  int64_t UpdatedAt = 0;
  std::optional<int64_t> ApprovedAt;
};

// The conditions of a list; an empty text sets none. The node listing reads
// NodeType, Status and Limit.
struct RegistryListFilter {
  std::string NodeType{};
  std::string Status{};
  int64_t Limit = 0;  // 0 or less: 100; above 500: 500
};

// The 21 node columns in row order, as every reader selects them (times as
// Unix seconds).
inline constexpr std::string_view kNetworkNodeColumns =
    "node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, tls_cert_fingerprint, base_url,"
    " wss_url, protocol_version, crypto_profile, capabilities_json::text, status, join_fee_units,"
    " join_fee_status, join_fee_tx_hash, challenge_status, approved_vote_id, system_entry_hash,"
    " floor(extract(epoch FROM created_at))::bigint, floor(extract(epoch FROM updated_at))::bigint,"
    " floor(extract(epoch FROM approved_at))::bigint";

// One row of those columns. Capabilities that are not a JSON list of texts read
// as an empty list, never as an error.
platform::Result<NetworkNodeRecord> scanNetworkNode(const platform::db::Row& row);

// A JSON list of texts, each trimmed, blanks dropped; anything else (blank
// text, other JSON, a non-text element) gives an empty list.
std::vector<std::string> decodeStringSlice(std::string_view text);

// Where the registry rows live. The other operations arrive with the registry
// routes.
class NetworkRegistryStore {
 public:
  virtual ~NetworkRegistryStore() = default;
  // Nodes of the filter's type and status (each when set), newest created_at
  // first, then node_id. The first unreadable row fails the whole list.
  virtual platform::Result<std::vector<NetworkNodeRecord>> ListNodes(const platform::Context& ctx,
                                                                     const RegistryListFilter& filter) = 0;
};

// The store over a pool it does not own; cheap to build per call.
class SQLNetworkRegistryStore final : public NetworkRegistryStore {
 public:
  explicit SQLNetworkRegistryStore(platform::db::Pool& pool) : pool_(&pool) {}

  platform::Result<std::vector<NetworkNodeRecord>> ListNodes(const platform::Context& ctx,
                                                             const RegistryListFilter& filter) override;

 private:
  platform::db::Pool* pool_;
};

}  // namespace meshd::registry
