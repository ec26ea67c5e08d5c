#include "meshd/availability/records.h"

namespace meshd::availability {

namespace {

void setText(Json& out, const char* key, const std::string& v) {
  if (!v.empty()) out.set(key, v);
}

}  // namespace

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
  if (h.LatencyMS != 0) out.set("latency_ms", h.LatencyMS);
  out.set("raw_payload_hash", h.RawPayloadHash);
  setText(out, "error_code", h.ErrorCode);
  setText(out, "error_message", h.ErrorMessage);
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
  if (!e.Charges.empty()) {
    Json charges = Json::array();
    for (const auto& c : e.Charges) charges.push_back(chargeJSON(c));
    out.set("charges", std::move(charges));
  }
  return out;
}

}  // namespace meshd::availability
