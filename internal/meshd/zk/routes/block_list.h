// GET /zk/block/list/<coupon id>: the blocks a coupon keeps, behind a short
// per-coupon cache that a signing on this node invalidates; and the block-sign
// snapshot reconciliation that replays each coupon's newest signing while the
// block checksums of the relays disagree.
#pragma once

#include <optional>
#include <string_view>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "meshd/zk/ids.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace meshd::zk {

void handleZKBlockList(frame::App& app, platform::http::ResponseWriter& w, const platform::http::Request& req,
                       frame::Instant start);

// fresh=1, the key _orvek_zk_cache_bust, or no-cache in Cache-Control or Pragma.
bool zkBlockListFreshRequested(const platform::http::Request& req);

// RELAY_ZK_BLOCK_LIST_CACHE_TTL; 3 s when missing, unreadable or not positive.
frame::Duration zkBlockListCacheTTL();
std::optional<Json> cachedZKBlockList(frame::App& app, std::string_view zkID);
void storeZKBlockList(frame::App& app, std::string_view zkID, const Json& answer);
// Drops the coupon's entry; an empty id drops them all.
void invalidateZKBlockListCache(frame::App& app, std::string_view zkID);

// The coupon's subscriptions with present_next 1, newest signing first, as
// {"block_id", "signed_at", "expires_at"}.
platform::Result<std::vector<Json>> zkCouponBlockList(frame::App& app, const platform::Context& ctx,
                                                      std::string_view zkID);

// One pass; reports through the log only.
void runZKBlockSignSnapshotReconciliation(frame::App& app, const platform::Context& ctx);

}  // namespace meshd::zk
