/*
 * Supplies the steps that record routes share: identifying the caller, turning payloads into
 * stored text and ids, mapping blank text to null, and reading tables that may not exist. The null
 * helpers come in two kinds, one for SQL parameters and one for JSON answers. Table reads go
 * through poolWithTable and end in an empty optional on failure, so that callers can answer
 * without the data.
 */
#include "meshd/rounds/peer_records.h"

#include "meshd/frame/answers.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "platform/db/tx.h"
#include "platform/json/writer.h"

namespace meshd::rounds {

frame::RelayPeer callingRelay(frame::App& app, const platform::http::Request& req,
                              traffic::PeerStanding standing) {
  return traffic::relayPeerIDWithProof(app, req, standing);
}

void writePeerRequired(platform::http::ResponseWriter& w, Instant start) {
  frame::writeJSON(w, 401, Json::obj({{"ok", false}, {"error", "peer identity header is required"}}), start);
}

void writeRecordError(platform::http::ResponseWriter& w, const platform::Error& err, Instant start) {
  // A database that went away is this node's unavailability, which the peer
  // sends again later, not a fault of the record it sent.
  frame::writeJSON(w, platform::db::is_unavailable(err) ? 503 : 500,
                   Json::obj({{"ok", false}, {"error", err.message()}}), start);
}

std::string payloadJSONText(const Json& payload) {
  // HTML escaping is off so that characters such as < and & are stored as they are. A payload that
  // cannot be written becomes an empty object.
  return platform::json::dump(payload, {.escape = {.html = false}}).value_or("{}");
}

std::string payloadID(std::string_view prefix, const Json& payload) {
  return frame::stablePayloadID(prefix, payload).value_or(std::string(prefix) + "_invalid");
}

platform::db::Param textOrNullParam(std::string_view text) {
  if (frame::trimSpace(text).empty()) return platform::db::Param(std::nullopt);
  // Blankness is judged on the trimmed text, but the text is bound untrimmed, unlike in
  // textOrNull.
  return platform::db::Param(text);
}

Json textOrNull(std::string_view text) {
  std::string t(frame::trimSpace(text));
  return t.empty() ? Json() : Json(std::move(t));
}

Json timestampOrNull(std::string_view text) {
  auto t = frame::explorerFormatDBTimestamp(text);
  return t ? Json(*t) : Json();
}

Json shortHashOrNull(std::string_view text) {
  auto h = frame::relayShortHash(text);
  return h ? Json(*h) : Json();
}

std::string firstNonBlank(std::initializer_list<std::string> texts) {
  // A text of spaces counts as present here, so it wins over a later one.
  for (const auto& t : texts)
    if (!t.empty()) return t;
  return {};
}

platform::db::Pool* poolWithTable(frame::App& app, const platform::Context& ctx, std::string_view table) {
  platform::db::Pool* pool = app.hotPool();
  // The pool is tested first, so no table lookup is attempted without a database.
  if (!pool || !frame::explorerTableExists(app, ctx, table)) return nullptr;
  return pool;
}

std::optional<platform::db::Rows> optionalTableRows(frame::App& app, const platform::Context& ctx,
                                                    std::string_view table, std::string_view sql,
                                                    const std::vector<platform::db::Param>& params) {
  platform::db::Pool* pool = poolWithTable(app, ctx, table);
  if (!pool) return std::nullopt;
  auto conn = pool->acquire(ctx);
  if (!conn) return std::nullopt;
  auto rows = conn->query(ctx, sql, params);
  // A failed read looks the same to the caller as a missing table, whereas an existing empty table
  // gives rows with nothing in them.
  if (!rows) return std::nullopt;
  return std::move(*rows);
}

}  // namespace meshd::rounds
