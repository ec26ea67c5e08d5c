// The operator summary: the data-sync verdict in an operator's words, with
// the attention rule that holds back lag still being worked off.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/frame/timefmt.h"
#include "meshd/observability/sync/status_breakdown.h"
#include "platform/json/value.h"

namespace meshd::observability {

inline constexpr std::chrono::seconds kRelaySyncAttentionWindow{1800};

struct relayOperatorSummary {
  std::string headline;
  std::vector<std::string> blockingReasons;
  std::vector<std::string> nextActions;
  platform::json::Json nodes = platform::json::Json::array();
};

relayOperatorSummary relayBuildOperatorSummary(std::string_view dataSyncStatus,
                                               const std::vector<std::string>& reasons, const JsonRows& relayRows,
                                               const platform::json::Json& checksums, const JsonRows& matrixRows);
// The rule on the clock; the second form is for a fixed now.
bool relaySyncOperatorNeedsAttention(const std::vector<std::string>& reasons, const JsonRows& matrixRows,
                                     const platform::json::Json& checksums);
bool relaySyncOperatorNeedsAttentionAt(const std::vector<std::string>& reasons, const JsonRows& matrixRows,
                                       const platform::json::Json& checksums, frame::UtcTime now);
bool relaySyncHasTransientReason(const std::vector<std::string>& reasons);
bool relaySyncTransientStale(const JsonRows& matrixRows, const platform::json::Json& checksums,
                             frame::UtcTime now, std::chrono::nanoseconds maxAge);
std::optional<frame::UtcTime> relaySyncAttentionTime(const platform::json::Json& value);
platform::json::Json relayOperatorNodes(const JsonRows& relayRows);
// (problem, next action); either may be empty.
std::pair<std::string, std::string> relayOperatorReasonText(std::string_view reason);

}  // namespace meshd::observability
