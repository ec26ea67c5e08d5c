// Records of the network registry (nodes, network services, ownership
// challenges, blocklist tombstones), their row readers and the store that is
// the one access path to their rows.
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
#include "platform/json/value.h"

namespace meshd::registry {

// An HTTP ownership challenge of a node or service.
struct RegistryChallengeRecord {
  std::string ChallengeID;
  std::string TargetType;
  std::string TargetID;
  std::string ChallengeToken;
  std::string HTTPURL;
  std::string DNSName;
  std::string ExpectedDNSValue;
  std::string Status;
  int64_t CreatedAt = 0;
  int64_t ExpiresAt = 0;
  std::optional<int64_t> VerifiedAt;
  std::string ErrorCode;
  std::string ErrorMessage;
};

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
  // Not stored: attached to join answers, filled by list and detail answers.
  std::optional<RegistryChallengeRecord> Challenge;
  std::string OperationalStatus;
  std::optional<int64_t> HeartbeatAgeSeconds;
  bool HeartbeatVerified = false;
};

// One network service, as its network_services row reads back.
struct NetworkServiceRecord {
  std::string ServiceID;
  std::string OwnerWalletID;
  std::string ServiceWalletID;
  std::string ServiceType;
  std::string BaseURL;
  platform::json::Json PublicMetadata = platform::json::Json::object();
  std::string SignPubkey;
  std::string TLSCertFingerprint;
  std::vector<std::string> Capabilities;
  std::string Status;
  std::string JoinFeeUnits;
  std::string JoinFeeStatus;
  std::string JoinFeeTxHash;
  std::string ChallengeStatus;
  std::string ApprovedVoteID;
  std::string SystemEntryHash;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::optional<int64_t> ApprovedAt;
  std::optional<RegistryChallengeRecord> Challenge;  // not stored
};

struct NetworkBlocklistTombstone {
  std::string TombstoneID;
  std::string TargetType;
  std::string TargetID;
  std::string Action;
  std::string ReasonCode;
  std::string Status;
  bool DeletePayload = false;
  bool BlockFutureInteraction = false;
  std::string VoteID;
  std::string SystemEntryHash;
  int64_t CreatedAt = 0;
  std::optional<int64_t> AppliedAt;
};

// The conditions of a list; an empty text sets none, and a list ignores the
// fields it does not use (nodes: NodeType, Status; services: ServiceType,
// Status; tombstones: TargetType, TargetID).
struct RegistryListFilter {
  std::string NodeType{};
  std::string ServiceType{};
  std::string Status{};
  std::string TargetType{};
  std::string TargetID{};
  int64_t Limit = 0;     // 0 or less: 100; above 500: 500
  std::string Cursor{};  // read by no list
};

// The shared error values of the store and its callers.
inline constexpr std::string_view kErrNetworkNodeNotFound = "network node not found";
inline constexpr std::string_view kErrNetworkServiceNotFound = "network service not found";
inline constexpr std::string_view kErrNetworkTombstoneNotFound = "network tombstone not found";
inline constexpr std::string_view kErrRegistryChallengeNotFound = "registry challenge not found";
inline constexpr std::string_view kErrNetworkNodeStatusConflict = "network node status changed concurrently";
inline constexpr std::string_view kErrNetworkRegistryUnavailable = "network registry store unavailable";
// Whether err, or an error it wraps, is that registry error.
bool isRegistryError(const platform::Error& err, std::string_view which);

// The host of the operator's bootstrapped storage node, which node lists hold
// back: RELAY_REGISTRY_EXCLUDED_STORAGE_HOST, trimmed and lower-cased; empty
// (no node is held back) when unset.
std::string registryExcludedStorageHost();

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

inline constexpr std::string_view kNetworkServiceColumns =
    "service_id, owner_wallet_id, service_wallet_id, service_type, base_url, public_metadata_json::text,"
    " sign_pubkey, tls_cert_fingerprint, capabilities_json::text, status, join_fee_units, join_fee_status,"
    " join_fee_tx_hash, challenge_status, approved_vote_id, system_entry_hash,"
    " floor(extract(epoch FROM created_at))::bigint, floor(extract(epoch FROM updated_at))::bigint,"
    " floor(extract(epoch FROM approved_at))::bigint";
platform::Result<NetworkServiceRecord> scanNetworkService(const platform::db::Row& row);

inline constexpr std::string_view kRegistryChallengeColumns =
    "challenge_id, target_type, target_id, challenge_token, http_url, dns_name, expected_dns_value, status,"
    " floor(extract(epoch FROM created_at))::bigint, floor(extract(epoch FROM expires_at))::bigint,"
    " floor(extract(epoch FROM verified_at))::bigint, error_code, error_message";
platform::Result<RegistryChallengeRecord> scanRegistryChallenge(const platform::db::Row& row);

inline constexpr std::string_view kTombstoneColumns =
    "tombstone_id, target_type, target_id, action, reason_code, status, delete_payload,"
    " block_future_interaction, vote_id, system_entry_hash, floor(extract(epoch FROM created_at))::bigint,"
    " floor(extract(epoch FROM applied_at))::bigint";
platform::Result<NetworkBlocklistTombstone> scanTombstone(const platform::db::Row& row);

// A JSON list of texts, each trimmed, blanks dropped; anything else (blank
// text, other JSON, a non-text element) gives an empty list.
std::vector<std::string> decodeStringSlice(std::string_view text);

// Where the registry rows live. It validates nothing: callers build complete
// records and decide on statuses. Lists are newest created_at first, then by
// id; the first unreadable row fails the whole list.
class NetworkRegistryStore {
 public:
  virtual ~NetworkRegistryStore() = default;
  virtual platform::Status CreateChallenge(const platform::Context& ctx,
                                           const RegistryChallengeRecord& c) = 0;
  // The target's latest challenge.
  virtual platform::Result<RegistryChallengeRecord> GetChallenge(const platform::Context& ctx,
                                                                 std::string_view targetType,
                                                                 std::string_view targetID) = 0;
  // The hidden storage node included.
  virtual platform::Result<NetworkNodeRecord> GetNode(const platform::Context& ctx,
                                                      std::string_view nodeID) = 0;
  virtual platform::Result<NetworkServiceRecord> GetService(const platform::Context& ctx,
                                                            std::string_view serviceID) = 0;
  virtual platform::Result<NetworkBlocklistTombstone> GetTombstone(const platform::Context& ctx,
                                                                   std::string_view tombstoneID) = 0;
  virtual platform::Result<std::vector<NetworkNodeRecord>> ListNodes(const platform::Context& ctx,
                                                                     const RegistryListFilter& filter) = 0;
  virtual platform::Result<std::vector<NetworkServiceRecord>> ListServices(
      const platform::Context& ctx, const RegistryListFilter& filter) = 0;
  virtual platform::Result<std::vector<NetworkBlocklistTombstone>> ListTombstones(
      const platform::Context& ctx, const RegistryListFilter& filter) = 0;
  // A missing row is no error.
  virtual platform::Status UpdateChallenge(const platform::Context& ctx,
                                           const RegistryChallengeRecord& c) = 0;
  // Sets "syncing" whatever the node's status was.
  virtual platform::Status UpdateNodeApproved(const platform::Context& ctx, std::string_view nodeID,
                                              std::string_view voteID, std::string_view systemEntryHash,
                                              int64_t approvedAt) = 0;
  // The compare-and-set of a node's status: success also when another writer
  // already reached the target status.
  virtual platform::Status UpdateNodeStatus(const platform::Context& ctx, std::string_view nodeID,
                                            std::string_view fromStatus, std::string_view toStatus,
                                            std::string_view systemEntryHash, int64_t updatedAt) = 0;
  virtual platform::Status UpdateServiceApproved(const platform::Context& ctx, std::string_view serviceID,
                                                 std::string_view voteID, std::string_view systemEntryHash,
                                                 int64_t approvedAt) = 0;
  // Overwrites keep created_at, approved_vote_id and approved_at.
  virtual platform::Status UpsertNode(const platform::Context& ctx, const NetworkNodeRecord& n) = 0;
  virtual platform::Status UpsertService(const platform::Context& ctx, const NetworkServiceRecord& s) = 0;
  virtual platform::Status UpsertTombstone(const platform::Context& ctx,
                                           const NetworkBlocklistTombstone& t) = 0;
};

// The store over a pool it does not own; cheap to build per call. One
// statement per operation (two for a status change that changed no row).
class SQLNetworkRegistryStore final : public NetworkRegistryStore {
 public:
  explicit SQLNetworkRegistryStore(platform::db::Pool& pool) : pool_(&pool) {}

  platform::Status CreateChallenge(const platform::Context& ctx, const RegistryChallengeRecord& c) override;
  platform::Result<RegistryChallengeRecord> GetChallenge(const platform::Context& ctx,
                                                         std::string_view targetType,
                                                         std::string_view targetID) override;
  platform::Result<NetworkNodeRecord> GetNode(const platform::Context& ctx, std::string_view nodeID) override;
  platform::Result<NetworkServiceRecord> GetService(const platform::Context& ctx,
                                                    std::string_view serviceID) override;
  platform::Result<NetworkBlocklistTombstone> GetTombstone(const platform::Context& ctx,
                                                           std::string_view tombstoneID) override;
  platform::Result<std::vector<NetworkNodeRecord>> ListNodes(const platform::Context& ctx,
                                                             const RegistryListFilter& filter) override;
  platform::Result<std::vector<NetworkServiceRecord>> ListServices(const platform::Context& ctx,
                                                                   const RegistryListFilter& filter) override;
  platform::Result<std::vector<NetworkBlocklistTombstone>> ListTombstones(
      const platform::Context& ctx, const RegistryListFilter& filter) override;
  platform::Status UpdateChallenge(const platform::Context& ctx, const RegistryChallengeRecord& c) override;
  platform::Status UpdateNodeApproved(const platform::Context& ctx, std::string_view nodeID,
                                      std::string_view voteID, std::string_view systemEntryHash,
                                      int64_t approvedAt) override;
  platform::Status UpdateNodeStatus(const platform::Context& ctx, std::string_view nodeID,
                                    std::string_view fromStatus, std::string_view toStatus,
                                    std::string_view systemEntryHash, int64_t updatedAt) override;
  platform::Status UpdateServiceApproved(const platform::Context& ctx, std::string_view serviceID,
                                         std::string_view voteID, std::string_view systemEntryHash,
                                         int64_t approvedAt) override;
  platform::Status UpsertNode(const platform::Context& ctx, const NetworkNodeRecord& n) override;
  platform::Status UpsertService(const platform::Context& ctx, const NetworkServiceRecord& s) override;
  platform::Status UpsertTombstone(const platform::Context& ctx, const NetworkBlocklistTombstone& t) override;

 private:
  platform::db::Pool* pool_;
};

}  // namespace meshd::registry
