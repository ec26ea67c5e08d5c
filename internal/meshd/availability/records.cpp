/*
 * Turns the plain structs of availability, billing and rewards into JSON records, one function per
 * struct, and clamps list limits. Each function starts from an empty Json::record() and sets keys
 * in the order they are to appear, so the order of the statements is the order of the output and
 * moving a line changes the document. Optional texts go through setText, which drops empty ones,
 * while the other keys are written even when their value is empty or zero. The two epoch functions
 * that carry children call the child's function for each element. Nothing here keeps state or can
 * report an error.
 */
#include "meshd/availability/records.h"

namespace meshd::availability {

namespace {

// Leaves the key out when the text is empty, so a reader sees an absent key and not "". A direct
// out.set keeps the key even when empty, so swapping one for the other changes the document's
// shape.
void setText(Json& out, const char* key, const std::string& v) {
  if (!v.empty()) out.set(key, v);
}

}  // namespace

// Zero and negative values mean "not given" and take the default, so -5 becomes 100, 37 stays 37
// and 750 becomes 500.
int64_t boundedLimit(int64_t limit) {
  if (limit <= 0) return 100;
  return limit > 500 ? 500 : limit;
}

Json heartbeatJSON(const NodeHeartbeat& h, bool includeSignature) {
  Json out = Json::record();
  out.set("heartbeat_id", h.HeartbeatID);
  out.set("node_id", h.NodeID);
  out.set("node_type", h.NodeType);
  setText(out, "owner_wallet_id", h.OwnerWalletID);
  out.set("node_wallet_id", h.NodeWalletID);
  out.set("reported_at", h.ReportedAt);
  out.set("observed_at", h.ObservedAt);
  out.set("status", h.Status);
  out.set("source", h.Source);
  out.set("signature_status", h.SignatureStatus);
  setText(out, "signature_algorithm", h.SignatureAlgorithm);
  if (includeSignature) setText(out, "signature", h.Signature);
  setText(out, "protocol_version", h.ProtocolVersion);
  setText(out, "crypto_profile", h.CryptoProfile);
  setText(out, "base_url", h.BaseURL);
  // Zero stands for "no latency given", so a measured 0 ms is left out as well.
  if (h.LatencyMS != 0) out.set("latency_ms", h.LatencyMS);
  out.set("raw_payload_hash", h.RawPayloadHash);
  setText(out, "error_code", h.ErrorCode);
  setText(out, "error_message", h.ErrorMessage);
  // Metadata that holds another JSON kind, such as null or an array, is replaced by an empty
  // object, so readers can rely on this key being an object.
  out.set("metadata", h.Metadata.is_object() ? h.Metadata : Json::object());
  return out;
}

Json chargeJSON(const StorageLeaseDailyCharge& c) {
  Json out = Json::record();
  out.set("charge_id", c.ChargeID);
  out.set("billing_epoch_id", c.BillingEpochID);
  out.set("epoch_day", c.EpochDay);
  out.set("zk_id", c.ZKID);
  out.set("coupon_id", c.CouponID);
  setText(out, "block_id", c.BlockID);
  out.set("block_days", c.BlockDays);
  setText(out, "owner_wallet_id", c.OwnerWalletID);
  out.set("status", c.Status);
  out.set("price_units", c.PriceUnits);
  out.set("charged_units", c.ChargedUnits);
  out.set("settings_hash", c.SettingsHash);
  out.set("source", c.Source);
  setText(out, "source_ref", c.SourceRef);
  out.set("created_at", c.CreatedAt);
  // The test is whether a time is present, not whether it is nonzero: an absent time drops the
  // key, and a present 0 would still be written.
  if (c.ChargedAt) out.set("charged_at", *c.ChargedAt);
  return out;
}

Json billingEpochJSON(const StorageLeaseBillingEpoch& e) {
  Json out = Json::record();
  out.set("billing_epoch_id", e.BillingEpochID);
  out.set("epoch_day", e.EpochDay);
  out.set("settings_revision", e.SettingsRevision);
  out.set("settings_hash", e.SettingsHash);
  out.set("storage_lease_block_day_units", e.StorageLeaseBlockDayUnits);
  out.set("source", e.Source);
  out.set("status", e.Status);
  out.set("billable_block_days", e.BillableBlockDays);
  out.set("paid_block_days", e.PaidBlockDays);
  out.set("unpaid_block_days", e.UnpaidBlockDays);
  out.set("total_due_units", e.TotalDueUnits);
  out.set("total_charged_units", e.TotalChargedUnits);
  setText(out, "storage_lease_escrow_wallet", e.StorageLeaseEscrowWallet);
  out.set("settlement_status", e.SettlementStatus);
  setText(out, "error_code", e.ErrorCode);
  setText(out, "error_message", e.ErrorMessage);
  out.set("created_at", e.CreatedAt);
  if (e.FinalizedAt) out.set("finalized_at", *e.FinalizedAt);
  // An epoch without charges has no "charges" key at all, not an empty array. The charges keep the
  // order of the vector.
  if (!e.Charges.empty()) {
    Json charges = Json::array();
    for (const auto& c : e.Charges) charges.push_back(chargeJSON(c));
    out.set("charges", std::move(charges));
  }
  return out;
}

Json availabilityEpochJSON(const AvailabilityEpoch& e) {
  Json out = Json::record();
  out.set("epoch_day", e.EpochDay);
  out.set("node_id", e.NodeID);
  out.set("node_type", e.NodeType);
  out.set("node_wallet_id", e.NodeWalletID);
  out.set("status", e.Status);
  out.set("heartbeat_count", e.HeartbeatCount);
  out.set("uptime_seconds", e.UptimeSeconds);
  out.set("degraded_seconds", e.DegradedSeconds);
  out.set("downtime_seconds", e.DowntimeSeconds);
  // Both scores are written from their own fields. Rows scanned by the SQL store carry the same
  // number in both, because it copies ScorePPM into AvailabilityScorePPM.
  out.set("score_ppm", e.ScorePPM);
  out.set("availability_score_ppm", e.AvailabilityScorePPM);
  out.set("expected_interval_seconds", e.ExpectedIntervalSeconds);
  out.set("max_gap_seconds", e.MaxGapSeconds);
  out.set("source", e.Source);
  if (e.FinalizedAt) out.set("finalized_at", *e.FinalizedAt);
  out.set("created_at", e.CreatedAt);
  out.set("updated_at", e.UpdatedAt);
  return out;
}

Json payoutIntentJSON(const PayoutIntent& p) {
  Json out = Json::record();
  out.set("intent_id", p.IntentID);
  out.set("payout_id", p.PayoutID);
  out.set("reward_epoch_id", p.RewardEpochID);
  out.set("epoch_day", p.EpochDay);
  out.set("pool_type", p.PoolType);
  out.set("node_id", p.NodeID);
  out.set("node_type", p.NodeType);
  out.set("node_wallet_id", p.NodeWalletID);
  out.set("recipient_wallet_id", p.RecipientWalletID);
  out.set("recipient_node_id", p.RecipientNodeID);
  out.set("recipient_node_type", p.RecipientNodeType);
  out.set("amount_units", p.AmountUnits);
  out.set("score_ppm", p.ScorePPM);
  out.set("availability_score_ppm", p.AvailabilityScorePPM);
  out.set("weight_units", p.WeightUnits);
  out.set("status", p.Status);
  out.set("settlement_status", p.SettlementStatus);
  setText(out, "settlement_reference", p.SettlementReference);
  setText(out, "error_code", p.ErrorCode);
  setText(out, "error_message", p.ErrorMessage);
  out.set("created_at", p.CreatedAt);
  out.set("updated_at", p.UpdatedAt);
  return out;
}

Json rewardEpochJSON(const RewardEpoch& e) {
  Json out = Json::record();
  out.set("reward_epoch_id", e.RewardEpochID);
  out.set("epoch_day", e.EpochDay);
  out.set("pool_type", e.PoolType);
  out.set("status", e.Status);
  setText(out, "eligibility_status", e.EligibilityStatus);
  out.set("billing_source", e.BillingSource);
  out.set("settings_revision", e.SettingsRevision);
  out.set("settings_hash", e.SettingsHash);
  out.set("billable_block_days", e.BillableBlockDays);
  out.set("storage_lease_block_day_units", e.StorageLeaseBlockDayUnits);
  out.set("total_pool_units", e.TotalPoolUnits);
  out.set("relay_pool_units", e.RelayPoolUnits);
  out.set("storage_pool_units", e.StoragePoolUnits);
  out.set("relay_participant_count", e.RelayParticipantCount);
  out.set("storage_participant_count", e.StorageParticipantCount);
  // Taken from the field and not counted from Payouts below, so whoever fills the struct must keep
  // the two in step, as ListRewardEpochs does.
  out.set("payout_intent_count", e.PayoutIntentCount);
  if (e.FinalizedAt) out.set("finalized_at", *e.FinalizedAt);
  out.set("created_at", e.CreatedAt);
  out.set("updated_at", e.UpdatedAt);
  if (!e.Payouts.empty()) {
    Json payouts = Json::array();
    for (const auto& p : e.Payouts) payouts.push_back(payoutIntentJSON(p));
    out.set("payouts", std::move(payouts));
  }
  return out;
}

}  // namespace meshd::availability
