/*
 * Connects the ZK paths to their handlers. Registration puts one common entry function on every
 * path; at request time it passes the row's path through the write, read and billing switches in
 * turn until one reports that it handled the request. The switches compare the registered pattern,
 * not the requested URL.
 */
#include "meshd/zk/routes/routes.h"

#include <string_view>

#include "meshd/zk/routes/active_block_reads.h"
#include "meshd/zk/routes/billing_routes.h"
#include "meshd/zk/routes/block_list.h"
#include "meshd/zk/routes/block_sign.h"
#include "meshd/zk/routes/coupons.h"

namespace meshd::zk {

namespace {

// The write switch: true when it handled the row path.
bool handleZKWriteRoute(frame::App& app, platform::http::ResponseWriter& w, const platform::http::Request&,
                        const Json& payload, frame::Instant start, std::string_view rowPath) {
  // A true result means the handler has been called, whatever it answered; a refused request also
  // returns true, so no later switch runs for it.
  if (rowPath == "/zk/block/sign") {
    handleZKBlockSign(app, w, payload, start);
    return true;
  }
  if (rowPath == "/zk/coupon/create") {
    handleZKCouponCreate(app, w, payload, start);
    return true;
  }
  return false;
}

// The read switch; neither switch looks at the method, the registry rows do.
bool handleZKReadRoute(frame::App& app, platform::http::ResponseWriter& w, const platform::http::Request& req,
                       const Json& payload, frame::Instant start, std::string_view rowPath) {
  // The star is compared as a plain character, because rowPath is the registered pattern. The
  // handler reads the actual id from req.path.
  if (rowPath == "/zk/coupon/*") {
    handleZKCouponRead(app, w, req, start);
    return true;
  }
  if (rowPath == "/zk/block/list/*") {
    handleZKBlockList(app, w, req, start);
    return true;
  }
  if (rowPath == "/zk/block/active-ids") {
    handleZKBlockActiveIDs(app, w, req, start);
    return true;
  }
  if (rowPath == "/zk/block/active") {
    handleZKBlockActive(app, w, start);
    return true;
  }
  if (rowPath == "/zk/block/stats") {
    handleZKBlockStats(app, w, start);
    return true;
  }
  if (rowPath == "/zk/block/payment-status") {
    handleZKBlockPaymentStatus(app, w, payload, start);
    return true;
  }
  return false;
}

// The operator routes of coupon billing, each on its exact path.
bool handleZKBillingOperatorRoute(frame::App& app, platform::http::ResponseWriter& w,
                                  const platform::http::Request& req, const Json& payload, frame::Instant start,
                                  std::string_view rowPath) {
  // These handlers get both the request and the payload, unlike the reads above, which get one of
  // them or neither.
  if (rowPath == "/network/storage-lease/zk-billing/dry-run") {
    handleZKBillingDryRun(app, w, req, payload, start);
    return true;
  }
  if (rowPath == "/network/storage-lease/zk-billing/run-due") {
    handleZKBillingRunDue(app, w, req, payload, start);
    return true;
  }
  if (rowPath == "/network/storage-lease/zk-billing/rebuild-balances") {
    handleZKBillingRebuildBalances(app, w, req, payload, start);
    return true;
  }
  return false;
}

void handleZKRoute(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                   const Json& payload, frame::Instant start, const frame::RouteSpec& row) {
  if (handleZKWriteRoute(app, w, req, payload, start, row.Path)) return;
  if (handleZKReadRoute(app, w, req, payload, start, row.Path)) return;
  if (handleZKBillingOperatorRoute(app, w, req, payload, start, row.Path)) return;
  // Reached only by a row whose path has no branch in the three switches; every path registered
  // below has one.
  frame::writeMeshdDeferred(w, row.Path, start);
}

}  // namespace

// A new path needs an entry here and a branch in one of the switches: without the entry this table
// does not route it, and without the branch it gets the deferred answer.
void registerHandlers(frame::HandlerTable& table) {
  for (std::string_view path :
       {"/zk/coupon/create", "/zk/block/sign", "/zk/coupon/*", "/zk/block/list/*", "/zk/block/active-ids",
        "/zk/block/active", "/zk/block/stats", "/zk/block/payment-status",
        "/network/storage-lease/zk-billing/dry-run", "/network/storage-lease/zk-billing/run-due",
        "/network/storage-lease/zk-billing/rebuild-balances"})
    table.set(path, handleZKRoute);
}

}  // namespace meshd::zk
