// The daily transaction series as GET /explorer/transactions/daily answers it,
// callable from outside the explorer (the console's dashboard reads it too).
#pragma once

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::explorer {

// "days" (default 30, held to 1..365) and the transaction list's filters from
// the payload: one {"date": "YYYY-MM-DD", "count", "amount": nine decimals}
// per UTC day, oldest first, the last one today, days without rows included.
// All zeros without a ttx table; the read's error otherwise.
platform::Result<platform::json::Json> explorerTransactionsDaily(frame::App& app, const platform::Context& ctx,
                                                                 const platform::json::Json& payload);

}  // namespace meshd::explorer
