/*
 * Turns the results of a billing day and of a balance rebuild into JSON records. Both functions
 * read only their argument, and the order of the keys follows the order in which they are set.
 */
#include "meshd/zk/billing_records.h"

namespace meshd::zk {

Json zkBillingDaySummaryJSON(const ZKBillingDaySummary& s) {
  // Stays null until there is a coupon to list, so readers must accept null as well as an array.
  Json insufficient;
  if (!s.InsufficientCoupons.empty()) {
    insufficient = Json::array();
    for (const auto& id : s.InsufficientCoupons) insufficient.push_back(id);
  }
  Json out = Json::rec({{"billing_day", s.BillingDay},
                        {"coupons", s.Coupons},
                        {"covered_blocks", s.CoveredBlocks},
                        {"billable_events", s.BillableEvents},
                        {"charged_events", s.ChargedEvents},
                        {"pending_events", s.PendingEvents},
                        {"skipped_events", s.SkippedEvents},
                        {"amount_total_units", s.AmountTotalUnits},
                        {"amount_total", s.AmountTotal},
                        {"insufficient_coupons", std::move(insufficient)}});
  // Set between the totals and the two flags, which keeps its place in the key order.
  if (!s.WouldCharge.empty()) {
    Json list = Json::array();
    for (const auto& c : s.WouldCharge) {
      list.push_back(Json::rec({{"zk_id", c.ZKID},
                                {"blocks", c.Blocks},
                                {"amount_units", c.AmountUnits},
                                {"amount", c.Amount}}));
    }
    out.set("would_charge", std::move(list));
  }
  out.set("applied", s.Applied);
  out.set("dry_run", s.DryRun);
  return out;
}

Json zkBillingRebuildResultJSON(const ZKBillingRebuildResult& r) {
  // Starts as an object, so a rebuild that touched no coupon gives {} and not null.
  Json balances = Json::object();
  for (const auto& [id, b] : r.Balances) balances[id] = b;
  return Json::rec({{"updated_coupons", r.UpdatedCoupons}, {"balances", std::move(balances)}});
}

}  // namespace meshd::zk
