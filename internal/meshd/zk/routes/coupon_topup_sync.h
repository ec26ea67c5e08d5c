// The crediting of a coupon's top-ups, run before every read of the coupon and
// before daily billing charges it.
#pragma once

#include <optional>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/zk/routes/billing_service.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::zk {

// Records the coupon's new top-up transfers in one transaction (payments,
// ledger rows, cached balance, sync events) and, when something was credited,
// pays its pending charges through the billing service. The result dictionary;
// {"zk_id", "skipped"} when no dev-fund wallet is known or a table is missing;
// nothing without a database, for a malformed id or an unknown coupon.
platform::Result<std::optional<platform::json::Json>> syncZKTopUpPaymentsForCoupon(
    frame::App& app, const platform::Context& ctx, std::string_view zkID);

// The sync above as daily billing runs it before charging a coupon.
ZKBillingService::TopUpSync zkBillingTopUpSync(frame::App& app);

}  // namespace meshd::zk
