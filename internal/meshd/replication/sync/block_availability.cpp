/*
 * Answers a read of one storage block's availability by joining two independent lookups, the
 * certificates from the rounds code and the votes from the database. The block id is cut out of
 * the request path and handed to both under one shared deadline. A vote lookup that fails gives an
 * empty list, so the reply keeps its shape and its 200 status. Nothing is written or cached
 * between requests.
 */
#include "meshd/replication/sync/block_availability.h"

#include <chrono>

#include "meshd/frame/answers.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/rounds/rounds.h"

namespace meshd::replication {

using platform::json::Json;

namespace {

// One budget for both lookups together: time spent on the certificates is no longer there for the
// votes.
constexpr auto kAvailabilityDeadline = std::chrono::seconds(1);

}  // namespace

std::string blockAvailabilityBlockID(std::string_view path) {
  constexpr std::string_view prefix = "/block/";
  constexpr std::string_view suffix = "/availability";
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  // Tested on what the prefix left over, so "/block/availability" gives "availability": the slash
  // the suffix needs has already gone.
  if (path.ends_with(suffix)) path.remove_suffix(suffix.size());
  return std::string(path);
}

Json blockAvailabilityVotes(frame::App& app, const platform::Context& ctx, std::string_view blockID) {
  Json votes = Json::array();
  platform::db::Pool* pool = app.hotPool();
  // The cheap checks come first, so a blank id costs no database call.
  if (frame::trimSpace(blockID).empty() || !pool ||
      !frame::explorerTableExists(app, ctx, "data_availability_votes"))
    return votes;
  auto conn = pool->acquire(ctx);
  if (!conn) return votes;
  auto rows = conn->query(ctx,
                          "SELECT storage_node, entry_hash, vote, COALESCE(signature, ''), created_at::text"
                          " FROM data_availability_votes WHERE block_id = $1"
                          " ORDER BY data_availability_votes.created_at DESC",
                          {std::string(blockID)});
  if (!rows) return votes;
  for (auto row : *rows) {
    // A missing or unreadable time becomes null, and the vote itself is still listed.
    auto created = row.is_null(4) ? std::nullopt : frame::explorerFormatDBTimestamp(row.text(4));
    votes.push_back(Json::obj({{"storage_node", std::string(row.text(0))},
                               {"entry_hash", std::string(row.text(1))},
                               {"vote", std::string(row.text(2))},
                               {"signature_present", !frame::trimSpace(row.text(3)).empty()},
                               {"created_at", created ? Json(*created) : Json()}}));
  }
  return votes;
}

void handleBlockAvailability(frame::App& app, platform::http::ResponseWriter& w,
                             const platform::http::Request& req, frame::Instant start) {
  // The id is taken from the decoded path and is not checked for form; an unknown one is simply
  // looked up.
  const std::string blockID = blockAvailabilityBlockID(req.decoded_path);
  const auto ctx = platform::Context().with_timeout(kAvailabilityDeadline);
  Json certificates = rounds::dataAvailabilityRows(app, ctx, blockID);
  Json votes = blockAvailabilityVotes(app, ctx, blockID);
  frame::writeJSON(w, 200,
                   Json::obj({{"ok", true},
                              {"schema", "orvek.relay.block.availability.v1"},
                              {"block_id", blockID},
                              {"certificates", std::move(certificates)},
                              {"storage_votes", std::move(votes)}}),
                   start);
}

// The route is a wildcard because block ids may themselves contain slashes.
void registerBlockAvailabilityHandler(frame::HandlerTable& table) {
  // The dispatcher answers every other read below /block/ itself.
  table.set("/block/*", [](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                           const Json&, frame::Instant start,
                           const frame::RouteSpec&) { handleBlockAvailability(app, w, req, start); });
}

}  // namespace meshd::replication
