// The records of availability and storage-lease billing: a stored node
// heartbeat, the two list filters, a day's billing epoch and its charges, and
// the settings a billing calculation takes. Each record has its JSON form with
// the keys in their fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.h"

namespace meshd::availability {

using Json = platform::json::Json;

// One heartbeat as this relay accepted it.
struct NodeHeartbeat {
  std::string HeartbeatID;
  std::string NodeID;
  std::string NodeType;
  std::string OwnerWalletID;
  std::string NodeWalletID;
  int64_t ReportedAt = 0;  // the sender's clock, Unix seconds
  int64_t ObservedAt = 0;  // this relay's clock when it read the document
  std::string Status;
  std::string Source;
  std::string SignatureStatus;
  std::string SignatureAlgorithm;
  std::string Signature;
  std::string ProtocolVersion;
  std::string CryptoProfile;
  std::string BaseURL;
  int64_t LatencyMS = 0;
  std::string RawPayloadHash;
  std::string ErrorCode;
  std::string ErrorMessage;
  Json Metadata = Json::object();
};

// The record in its fixed key order, empty optional texts and a zero latency
// left out; "signature" only when includeSignature and not empty.
Json heartbeatJSON(const NodeHeartbeat& h, bool includeSignature = true);

struct AvailabilityListFilter {
  std::string NodeID;    // exact; empty: any
  std::string NodeType;  // exact; empty: any
  std::string Day;       // observed on that UTC day; empty: any day
  int64_t Limit = 0;     // 0 or less: 100; above 500: 500
};

// The list bound of every listing: 0 or less is 100, above 500 is 500.
int64_t boundedLimit(int64_t limit);

struct StorageLeaseDailyCharge {
  std::string ChargeID;
  std::string BillingEpochID;
  std::string EpochDay;
  std::string ZKID;
  std::string CouponID;
  std::string BlockID;
  std::string BlockDays;
  std::string OwnerWalletID;
  std::string Status;
  std::string PriceUnits;
  std::string ChargedUnits;
  std::string SettingsHash;
  std::string Source;
  std::string SourceRef;
  int64_t CreatedAt = 0;
  std::optional<int64_t> ChargedAt;
};

struct StorageLeaseBillingEpoch {
  std::string BillingEpochID;
  std::string EpochDay;
  int64_t SettingsRevision = 0;
  std::string SettingsHash;
  std::string StorageLeaseBlockDayUnits;
  std::string Source;
  std::string Status;
  std::string BillableBlockDays;
  std::string PaidBlockDays;
  std::string UnpaidBlockDays;
  std::string TotalDueUnits;
  std::string TotalChargedUnits;
  std::string StorageLeaseEscrowWallet;
  std::string SettlementStatus;
  std::string ErrorCode;
  std::string ErrorMessage;
  int64_t CreatedAt = 0;
  std::optional<int64_t> FinalizedAt;
  std::vector<StorageLeaseDailyCharge> Charges;
};

Json chargeJSON(const StorageLeaseDailyCharge& c);
// "charges" only when the epoch carries some.
Json billingEpochJSON(const StorageLeaseBillingEpoch& e);

struct StorageLeaseBillingFilter {
  std::string Day;   // the charge's day; blank: any
  std::string ZKID;  // matches zk_id or coupon_id; blank: any
  int64_t Limit = 0;
};

// What a billing calculation takes from the system settings.
struct storageLeaseBillingSettings {
  int64_t SettingsRevision = 0;
  std::string SettingsHash;
  std::string StorageLeaseBlockDayUnits;
  std::string StorageLeaseEscrowWallet;
};

// One node's availability of one UTC day, as the maintenance tool wrote it.
struct AvailabilityEpoch {
  std::string EpochDay;
  std::string NodeID;
  std::string NodeType;
  std::string NodeWalletID;
  std::string Status;
  int64_t HeartbeatCount = 0;
  int64_t UptimeSeconds = 0;
  int64_t DegradedSeconds = 0;
  int64_t DowntimeSeconds = 0;
  int64_t ScorePPM = 0;
  int64_t AvailabilityScorePPM = 0;
  int64_t ExpectedIntervalSeconds = 0;
  int64_t MaxGapSeconds = 0;
  std::string Source;
  std::optional<int64_t> FinalizedAt;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

// One node's share of one pool of one day.
struct PayoutIntent {
  std::string IntentID;
  std::string PayoutID;
  std::string RewardEpochID;
  std::string EpochDay;
  std::string PoolType;
  std::string NodeID;
  std::string NodeType;
  std::string NodeWalletID;
  std::string RecipientWalletID;
  std::string RecipientNodeID;
  std::string RecipientNodeType;
  std::string AmountUnits;
  int64_t ScorePPM = 0;
  int64_t AvailabilityScorePPM = 0;
  std::string WeightUnits;
  std::string Status;
  std::string SettlementStatus;
  std::string SettlementReference;
  std::string ErrorCode;
  std::string ErrorMessage;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

// One pool ("relay" or "storage") of one day.
struct RewardEpoch {
  std::string RewardEpochID;
  std::string EpochDay;
  std::string PoolType;
  std::string Status;
  std::string EligibilityStatus;
  std::string BillingSource;
  int64_t SettingsRevision = 0;
  std::string SettingsHash;
  std::string BillableBlockDays;
  std::string StorageLeaseBlockDayUnits;
  std::string TotalPoolUnits;
  std::string RelayPoolUnits;
  std::string StoragePoolUnits;
  int64_t RelayParticipantCount = 0;
  int64_t StorageParticipantCount = 0;
  int64_t PayoutIntentCount = 0;
  std::optional<int64_t> FinalizedAt;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::vector<PayoutIntent> Payouts;
};

Json availabilityEpochJSON(const AvailabilityEpoch& e);
Json payoutIntentJSON(const PayoutIntent& p);
// "payouts" only when the epoch carries some.
Json rewardEpochJSON(const RewardEpoch& e);

}  // namespace meshd::availability
