// The console's raw sections: the data as each section function assembles
// it, under "ok" and "section", with the function's own status.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/console/admin_writer.h"
#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/json/value.h"

namespace meshd::console {

using Segments = std::vector<std::string>;

// Status blocks: dashboard, database, flags, counts, system chain.
Json adminDashboard(frame::App& app, const platform::http::Request& req);
// The caller sets the time limit through ctx. A failed ping is reported inside the object, under
// "ok" and "error", so the result can be nested in a larger answer.
Json adminDBStatus(frame::App& app, const platform::Context& ctx);
// Takes no context because it reads only configuration and environment, so a section can include
// it without a database.
Json adminSafeFlags(const frame::App& app);
// One entry per name, keyed by that name. The views are not copied on the way in, so the strings
// behind them must live until the call returns.
Json adminCounts(frame::App& app, const platform::Context& ctx, const std::vector<std::string_view>& tables);
// Fails with 503 when the settings can't be read, whereas adminDashboard reports the same failure
// inside its body.
SectionAnswer adminSystemChain(frame::App& app, const platform::http::Request& req);

// Explorer-backed and service sections.
Json adminExplorerListPayload(const Json& query);
SectionAnswer adminWallets(frame::App& app, const platform::http::Request& req, const Segments& seg,
                           const Json& query);
SectionAnswer adminTransactions(frame::App& app, const platform::http::Request& req, const Segments& seg,
                                const Json& query);
SectionAnswer adminDSR(frame::App& app, const platform::http::Request& req, const Segments& seg,
                       const Json& query);
SectionAnswer adminZK(frame::App& app, const platform::http::Request& req, const Segments& seg,
                      const Json& query);
SectionAnswer adminServices(frame::App& app, const platform::http::Request& req, const Segments& seg,
                            const Json& query);

// Operational sections.
SectionAnswer adminStorage(frame::App& app, const platform::http::Request& req, const Json& query);
// Returns bare Json, so there is no status to signal a failed read with.
Json adminSync(frame::App& app, const platform::http::Request& req, const Json& query);
// Like billing and payouts, takes an optional "day" from the query and answers 400 if it is
// malformed.
SectionAnswer adminRewards(frame::App& app, const platform::http::Request& req, const Json& query);
SectionAnswer adminBilling(frame::App& app, const platform::http::Request& req, const Json& query);
SectionAnswer adminPayouts(frame::App& app, const platform::http::Request& req, const Json& query);
// Serves both a list and a single market: seg[1], when present and not blank, is the market id.
SectionAnswer adminMarkets(frame::App& app, const platform::http::Request& req, const Segments& seg,
                           const Json& query);
// Returns a Result and not a SectionAnswer, so the caller chooses the section and status for an
// error.
platform::Result<std::vector<Json>> adminServiceAgents(frame::App& app, const platform::Context& ctx,
                                                       const Json& query);

// {"ok": false, "section", "error": {"code", "message"}} and the status.
SectionAnswer adminSectionError(std::string_view section, int status, std::string_view code,
                                std::string_view message);

}  // namespace meshd::console
