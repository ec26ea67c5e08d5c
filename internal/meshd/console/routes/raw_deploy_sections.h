// The console's deploy and diagnostics raw sections: how the node is
// deployed, and what it has logged. Both only read.
#pragma once

#include <string_view>
#include <vector>

#include "meshd/console/admin_writer.h"
#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/json/value.h"

namespace meshd::console {

// "deploy": the blue/green document, the running build, the node package and
// the declined operator actions. Needs no database.
Json adminDeploy(frame::App& app, const platform::http::Request& req);
// "logs", "audit" (and the diagnostics view): the newest error log rows, four
// audit counts and the raw-access policy, under the section name given.
SectionAnswer adminDiagnostics(frame::App& app, const platform::http::Request& req, std::string_view section,
                               const Json& query);
// The newest error_log rows, newest first: a limit of 1 to 200 as given, any
// other 50. Never fails: a failed read is one {"error": text} entry; no table
// gives an empty list.
std::vector<Json> adminRecentErrorLogs(frame::App& app, const platform::Context& ctx, int64_t limit);

}  // namespace meshd::console
