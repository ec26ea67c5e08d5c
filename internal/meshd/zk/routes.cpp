#include "meshd/zk/routes.h"

#include <string_view>

#include "meshd/zk/block_list.h"
#include "meshd/zk/block_sign.h"
#include "meshd/zk/coupons.h"

namespace meshd::zk {

namespace {

// The write switch: true when it handled the row path.
bool handleZKWriteRoute(frame::App& app, platform::http::ResponseWriter& w, const platform::http::Request&,
                        const Json& payload, frame::Instant start, std::string_view rowPath) {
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
                       const Json&, frame::Instant start, std::string_view rowPath) {
  if (rowPath == "/zk/coupon/*") {
    handleZKCouponRead(app, w, req, start);
    return true;
  }
  if (rowPath == "/zk/block/list/*") {
    handleZKBlockList(app, w, req, start);
    return true;
  }
  return false;
}

void handleZKRoute(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                   const Json& payload, frame::Instant start, const frame::RouteSpec& row) {
  if (handleZKWriteRoute(app, w, req, payload, start, row.Path)) return;
  if (handleZKReadRoute(app, w, req, payload, start, row.Path)) return;
  frame::writeMeshdDeferred(w, row.Path, start);
}

}  // namespace

void registerHandlers(frame::HandlerTable& table) {
  // The other active rows of the family (active blocks, stats, payment status)
  // stay unregistered, so the dispatcher answers 501 for them.
  for (std::string_view path : {"/zk/coupon/create", "/zk/block/sign", "/zk/coupon/*", "/zk/block/list/*"})
    table.set(path, handleZKRoute);
}

}  // namespace meshd::zk
