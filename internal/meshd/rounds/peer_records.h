// What every inter-relay record route of this area shares: who is calling, the
// answer when nobody proved it, how a received payload is stored and the ids
// given to what a peer left out.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/traffic/peer_proof.h"
#include "platform/context.h"
#include "platform/db/param.h"
#include "platform/db/pool.h"
#include "platform/db/rows.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::rounds {

using Json = platform::json::Json;
using Instant = frame::Instant;

// The deadline of one record write and of one read route.
inline constexpr std::chrono::milliseconds kRecordDeadline{1000};

inline platform::Context recordDeadline() {
  return platform::Context().with_timeout(kRecordDeadline);
}

// The calling relay, proved by its peer signature. Routes whose records other
// relays act on (votes, committed certificates) need a relay the registry
// counts as active; the other records need a registered one.
frame::RelayPeer callingRelay(frame::App& app, const platform::http::Request& req,
                              traffic::PeerStanding standing = traffic::PeerStanding::Registered);

// 401 {"ok": false, "error": "peer identity header is required"}.
void writePeerRequired(platform::http::ResponseWriter& w, Instant start);
// 500 {"ok": false, "error": text}; 503 when the database is unavailable.
void writeRecordError(platform::http::ResponseWriter& w, const platform::Error& err, Instant start);

// The payload as received, for a jsonb column: compact, keys sorted, numbers
// as the peer wrote them.
std::string payloadJSONText(const Json& payload);

// stablePayloadID of the whole payload; a payload without a JSON form (never
// one that came off the wire) gets prefix + "_invalid".
std::string payloadID(std::string_view prefix, const Json& payload);

// A blank text as SQL NULL.
platform::db::Param textOrNullParam(std::string_view text);
// A trimmed text, null when blank.
Json textOrNull(std::string_view text);
// explorerFormatDBTimestamp, null when unreadable.
Json timestampOrNull(std::string_view text);
// relayShortHash, null when blank.
Json shortHashOrNull(std::string_view text);

// The first text that is not empty; empty when none is.
std::string firstNonBlank(std::initializer_list<std::string> texts);

// The hot pool when the table exists; nullptr otherwise.
platform::db::Pool* poolWithTable(frame::App& app, const platform::Context& ctx, std::string_view table);
// The rows of a read of an optional table; nothing without a database, without
// the table or when the read fails.
std::optional<platform::db::Rows> optionalTableRows(frame::App& app, const platform::Context& ctx,
                                                    std::string_view table, std::string_view sql,
                                                    const std::vector<platform::db::Param>& params = {});

}  // namespace meshd::rounds
