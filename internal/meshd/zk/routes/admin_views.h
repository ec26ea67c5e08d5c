// The documents the operator console shows in its coupon section: what daily
// coupon billing is set to do (with day previews), what it has done (latest
// runs, per-status totals), and the section's four cards. All only read.
#pragma once

#include <cstdint>

#include "meshd/frame/app.h"
#include "meshd/zk/billing_records.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::zk {

// The billing plan; failures are reported inside it ("status" "unavailable"
// or "schema_unavailable" with "error"). A clock of zero time is the system's.
platform::json::Json adminZKBillingPlan(frame::App& app, const platform::Context& ctx,
                                        UtcTime now = UtcTime{});
// The console's day summary of a preview.
platform::json::Json adminZKBillingSummary(bool incompleteDay, const ZKBillingDaySummary& s);
// At most ten runs, newest day first, then newest start; empty on any failure.
platform::json::Json adminZKBillingRuns(frame::App& app, const platform::Context& ctx);
// Events and their summed amounts per status, by status; empty on any failure.
platform::json::Json adminZKBillingEventStatus(frame::App& app, const platform::Context& ctx);
// The four cards of the section from the coupon page, the active-block page and the plan.
platform::json::Json adminZKCards(const platform::json::Json& couponPage,
                                  const platform::json::Json& activeBlockPage,
                                  const platform::json::Json& plan);
// "pagination" -> "total" when the page has a pagination dictionary (the number
// of "items" as fallback), else the number of "items" (0 when not a list).
int64_t adminPaginationTotal(const platform::json::Json& page);

}  // namespace meshd::zk
