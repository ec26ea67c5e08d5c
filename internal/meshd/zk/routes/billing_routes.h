// The operator routes of coupon billing (meshctl on the node's host): a dry
// run of chosen UTC days, a run of the due days, and the rebuild of every
// coupon's cached balance from its ledger.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::zk {

struct ZKBillingRequestDays {
  std::vector<std::string> Days;
  std::string Warning;  // "" or "incomplete_utc_day"
};

// "day", or the range "from" (default yesterday) to "to" (default "from"),
// each day checked, at most maxDays of them (30 when not positive).
platform::Result<ZKBillingRequestDays> zkBillingDaysFromRequest(const platform::http::Request& req,
                                                                const platform::json::Json& body,
                                                                int64_t maxDays, frame::UtcTime now);
// A future day fails; today passes with "incomplete_utc_day" only when allowed.
platform::Result<std::string> validateZKBillingDryRunDay(std::string_view day, bool allowIncomplete,
                                                         frame::UtcTime now);

void handleZKBillingDryRun(frame::App& app, platform::http::ResponseWriter& w,
                           const platform::http::Request& req, const platform::json::Json& body,
                           frame::Instant start);
void handleZKBillingRunDue(frame::App& app, platform::http::ResponseWriter& w,
                           const platform::http::Request& req, const platform::json::Json& body,
                           frame::Instant start);
void handleZKBillingRebuildBalances(frame::App& app, platform::http::ResponseWriter& w,
                                    const platform::http::Request& req, const platform::json::Json& body,
                                    frame::Instant start);

}  // namespace meshd::zk
