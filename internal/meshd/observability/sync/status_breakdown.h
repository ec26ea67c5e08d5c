// The status breakdown: five areas of the relay network judged on the
// operator scale and folded into one overall verdict with Russian headlines.
// Also the status words it shares with the other sync views.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/value.h"

namespace meshd::observability {

using JsonRows = std::vector<platform::json::Json>;

// Operator scale OK < WARNING < BROKEN, exact case; other words rank as OK.
// b when it ranks strictly higher than a, else a.
std::string relayWorseStatus(std::string_view a, std::string_view b);

bool relayStringSliceContains(const std::vector<std::string>& list, std::string_view s);

// A running status from "OK" and its reasons, each recorded once in first-seen order.
struct relayStatusMarker {
  std::string status = "OK";
  std::vector<std::string> reasons;
  void mark(std::string_view level, std::string_view reason);
};

// A named sub-status as at most one finding: "<name>_status_<s>".
void relayEvaluateNamedStatus(std::string_view status, std::string_view name, relayStatusMarker& sink);
// "<field>_unknown" (WARNING) and "<field>_mismatch" (BROKEN) per version field.
void relayEvaluatePeerVersions(const JsonRows& rows, relayStatusMarker& sink);
// Per version field: "_values" {value: count}, "_unknown" count, "_match".
platform::json::Json relayVersionSummary(const JsonRows& rows);
// (active, healthy) by each row's lower-cased status.
std::pair<int64_t, int64_t> relayCountHealthyPeers(const JsonRows& rows);

// The package channel's host (RELAY_PACKAGE_CHANNEL_HOST), named in headlines and actions.
std::string relayPackageChannelHost();

struct relayStatusVerdict {
  std::string status;
  std::vector<std::string> reasons;
};

relayStatusVerdict relayBuildDataSyncStatus(bool dbConfigured, const JsonRows& relayRows,
                                            const JsonRows& matrixRows, const platform::json::Json& checksums,
                                            const platform::json::Json& bootstrap, int64_t openConflicts);
relayStatusVerdict relayBuildPeerDiscoveryStatus(const JsonRows& relayRows);
relayStatusVerdict relayBuildRelayVersionStatus(const JsonRows& relayRows);
relayStatusVerdict relayBuildReleaseStatus(const platform::json::Json& update);
relayStatusVerdict relayBuildLedgerFinalityStatus(const platform::json::Json& ledger);
// (pending total, failed total) over the matrix rows.
std::pair<int64_t, int64_t> relayMatrixEventCounts(const JsonRows& matrixRows);
std::string relayReleaseHeadline(std::string_view status, const platform::json::Json& update);
std::string relayLedgerHeadline(std::string_view status, const platform::json::Json& ledger);

struct relayStatusBreakdown {
  std::string overallStatus;
  std::string dataSyncStatus;
  std::vector<std::string> dataSyncReasons;
  platform::json::Json blocks;  // the six blocks by name
};

relayStatusBreakdown relayBuildStatusBreakdown(bool dbConfigured, const JsonRows& relayRows,
                                               const JsonRows& matrixRows, const platform::json::Json& checksums,
                                               const platform::json::Json& update,
                                               const platform::json::Json& ledger,
                                               const platform::json::Json& bootstrap, int64_t openConflicts);

platform::json::Json relayTextList(const std::vector<std::string>& list);

}  // namespace meshd::observability
