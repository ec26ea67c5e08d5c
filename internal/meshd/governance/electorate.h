// The live electorate: everyone who could vote now, with their power, in the
// four groups, computed by one query over the registry, the relay peers, the
// service registries and the wallet balance cache; its paged route and the
// per-group summary cache.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "meshd/frame/single_flight.h"
#include "meshd/governance/records.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace meshd::governance {

inline constexpr std::string_view kErrGovernanceElectorateUnavailable =
    "governance electorate is unavailable";

struct GovernanceElectoratePage {
  std::vector<GovernanceVoterSnapshot> Voters;
  std::string NextCursor;
  bool HasMore = false;
};

struct GovernanceElectorateGroupSummary {
  std::string Group;
  int64_t EligibleVoters = 0;
  std::string TotalPowerUnits = "0";
  int64_t SnapshotUpdatedAtUnix = 0;
  std::string PowerUnit;
  std::string Source;

  Json toJSON() const;
};

struct GovernanceElectorateSummary {
  int64_t EligibleVoters = 0;
  std::string TotalPowerUnits = "0";
  int64_t SnapshotUpdatedAtUnix = 0;
  std::map<std::string, GovernanceElectorateGroupSummary> Groups;

  Json toJSON() const;
};

class GovernanceElectorateSource {
 public:
  virtual ~GovernanceElectorateSource() = default;
  virtual platform::Result<GovernanceElectoratePage> GovernanceElectoratePageOf(const platform::Context& ctx,
                                                                                std::string_view minimum,
                                                                                std::string_view cursor,
                                                                                int64_t limit) = 0;
  virtual platform::Result<GovernanceElectorateSummary> GovernanceElectorateSummaryOf(
      const platform::Context& ctx, std::string_view minimum) = 0;
};

// The built-in source: one statement on the App's hot pool for each call.
class appGovernanceElectorateSource final : public GovernanceElectorateSource {
 public:
  explicit appGovernanceElectorateSource(frame::App& app) : app_(&app) {}
  platform::Result<GovernanceElectoratePage> GovernanceElectoratePageOf(const platform::Context& ctx,
                                                                        std::string_view minimum,
                                                                        std::string_view cursor,
                                                                        int64_t limit) override;
  platform::Result<GovernanceElectorateSummary> GovernanceElectorateSummaryOf(
      const platform::Context& ctx, std::string_view minimum) override;

 private:
  frame::App* app_;
};

// The one-entry summary cache of the App, with one load per minimum at a time.
struct governanceElectorateRuntime {
  struct Entry {
    std::chrono::steady_clock::time_point ExpiresAt{};
    std::string MinPowerUnits;
    GovernanceElectorateSummary Summary;
  };
  std::mutex mu;
  std::optional<Entry> cache;
  frame::SingleFlight<std::string, platform::Result<GovernanceElectorateSummary>> group;
};

struct governanceElectorateCursor {
  int Order = 0;
  std::string Subject;
};
std::optional<governanceElectorateCursor> parseGovernanceElectorateCursor(std::string_view text);
std::string formatGovernanceElectorateCursor(std::string_view group, std::string_view subject);
int64_t governancePowerSharePPM(std::string_view power, std::string_view total);

// RELAY_GOVERNANCE_ELECTORATE_CACHE_TTL, a positive duration, else 30 s.
std::chrono::nanoseconds governanceElectorateCacheTTL();

platform::Result<GovernanceElectorateSummary> cachedGovernanceElectorateSummary(
    frame::App& app, const platform::Context& ctx, GovernanceElectorateSource& source,
    std::string_view minimum);

// limit (1..100, default 50) and the cursor text of GET /network/electorate.
struct governanceElectorateQueryResult {
  int64_t Limit = 50;
  std::string After;
};
platform::Result<governanceElectorateQueryResult> governanceElectorateQuery(
    const platform::http::Request& req);

// The wallet minimum of the governance section: a run of digits above 0.
std::optional<std::string> governanceMinWalletCastPower(const Json& governanceSection);

void handleNetworkElectorate(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                             frame::Instant start);

}  // namespace meshd::governance
