// The paid-block reads of storage nodes and operators: the keyset-paged id list
// with its cleanup verdict, the full list, per-coupon statistics and the
// payment status of given ids.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "meshd/zk/ids.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace meshd::zk {

inline constexpr std::string_view kZKActiveIDsSource = "zk_active_blocks_billing_eligible";

// One page of ids after the cursor ("" for the start): the ids as their JSON
// array (a page holds up to 100000 of them and is only ever sent), how many,
// the next cursor and whether more follow.
struct ZKActiveIDPage {
  std::string IDsJSON = "[]";
  int64_t Count = 0;
  std::string NextCursor;
  bool HasMore = false;
};
platform::Result<ZKActiveIDPage> zkActiveBlockIDs(frame::App& app, const platform::Context& ctx,
                                                  std::string_view cursor, int64_t limit);
// Every row as a public block object, newest signing first, and the newest updated_at text.
platform::Result<std::pair<Json, std::string>> zkActiveBlocks(frame::App& app, const platform::Context& ctx);
platform::Result<Json> zkActiveBlockStats(frame::App& app, const platform::Context& ctx);
// The paid ids among the normalised ones and their block objects, by block id.
platform::Result<std::pair<std::set<std::string>, Json>> zkPaymentStatusForBlocks(
    frame::App& app, const platform::Context& ctx, const BlockIDs& ids);

// The effective page size of a requested limit text under the environment's limits.
int64_t zkActiveIDsLimit(std::string_view requested);

void handleZKBlockActiveIDs(frame::App& app, platform::http::ResponseWriter& w,
                            const platform::http::Request& req, frame::Instant start);
void handleZKBlockActive(frame::App& app, platform::http::ResponseWriter& w, frame::Instant start);
void handleZKBlockStats(frame::App& app, platform::http::ResponseWriter& w, frame::Instant start);
void handleZKBlockPaymentStatus(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                                frame::Instant start);

}  // namespace meshd::zk
