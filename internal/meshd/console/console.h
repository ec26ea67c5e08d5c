// What other areas may call of the operator console. The low library
// (meshd_console, this folder) holds its writer and cache (admin_writer.h),
// its view model (view_model.h, status_words.h) and the providers through
// which it reads neighbours that are wired at start; login, the router, the
// sections, the pages and the metric views are meshd_console_routes
// (routes/console_routes.h), which node/ wires.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::console {

using platform::json::Json;

// The reads the console takes from the public explorer, each as the explorer
// answers it. A read left unset answers as unavailable.
struct ExplorerReads {
  // List pages get the console list payload and the default and maximum page size.
  std::function<platform::Result<Json>(frame::App&, const platform::Context&, const Json&, int64_t, int64_t)>
      wallets, transactions, zkCoupons, zkActiveBlocks;
  // Details: the record, or null when there is none.
  std::function<platform::Result<Json>(frame::App&, const platform::Context&, std::string_view)> walletDetail,
      transactionDetail, zkCouponDetail;
  std::function<platform::Result<Json>(frame::App&, const platform::Context&, int64_t)> dsrDetail;
  // The rule list with the explorer's own page limits.
  std::function<platform::Result<Json>(frame::App&, const platform::Context&, const Json&)> dsr;
  // {"code", "message"} of a rejected transaction filter, or null.
  std::function<Json(const Json&)> validateTransactionFilters;
};

struct ConsoleProviders {
  // The daily series of the dashboard (oldest first, the last `days` UTC days).
  std::function<Json(frame::App&, const platform::Context&, int days)> dashboardDaily;
  ExplorerReads explorer;
};

frame::AreaState<struct State> newState();
// The providers of the running node; nothing before newState ran.
ConsoleProviders* consoleProviders(frame::App& app);

}  // namespace meshd::console
