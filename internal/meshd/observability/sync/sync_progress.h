// Per-relay sync progress (state, label, percentage, problem) and semantic
// roles written into relay rows, and the peer-state view that shows them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/frame/handler_table.h"
#include "meshd/frame/timefmt.h"
#include "meshd/observability/sync/status_breakdown.h"
#include "platform/json/value.h"

namespace meshd::observability {

// Whole seconds since the time text (negative for the future): RFC 3339, or a
// PostgreSQL text with a space, optional fraction and "Z" or an hour-only offset.
std::pair<int64_t, bool> relayAgeSeconds(std::string_view text);
std::pair<int64_t, bool> relayAgeSecondsAt(std::string_view text, frame::UtcTime now);

std::vector<std::string> relayUniqueNonEmptyStrings(const std::vector<std::string>& list);

struct relayProgressStats {
  int64_t pending = 0, failed = 0, lagEvents = 0, lagSec = 0;
};
std::map<std::string, relayProgressStats> relayProgressMatrixStats(const JsonRows& matrixRows);
bool relayProgressChecksumMatch(const platform::json::Json& checksums);
bool relayProgressChecksumKnown(const platform::json::Json& checksums);
// (offline, stale).
std::pair<bool, bool> relayProgressOffline(const platform::json::Json& row, frame::UtcTime now);
bool relayProgressPeerVerified(const platform::json::Json& row);

JsonRows& relayAnnotateSyncProgress(JsonRows& relayRows, const JsonRows& matrixRows,
                                    const platform::json::Json& checksums);
JsonRows& relayAnnotateSyncProgressAt(JsonRows& relayRows, const JsonRows& matrixRows,
                                      const platform::json::Json& checksums, frame::UtcTime now);
JsonRows& relayAnnotateSemanticRoles(JsonRows& relayRows);

// GET /network/relay/sync/peer-state.
void registerPeerStateHandler(frame::HandlerTable& table);

}  // namespace meshd::observability
