// The console's storage, services, governance and diagnostics views: status
// envelopes over the raw sections and the neighbours' read functions. Each
// answers 200, reads its sources one after another and never writes.
#pragma once

#include "meshd/console/view_model.h"
#include "meshd/frame/app.h"
#include "platform/http/request.h"

namespace meshd::console {

Json adminStorageView(frame::App& app, const platform::http::Request& req, const Json& query);
Json adminServicesView(frame::App& app, const platform::http::Request& req, const Json& query);
Json adminGovernanceView(frame::App& app, const platform::http::Request& req, const Json& query);
Json adminDiagnosticsView(frame::App& app, const platform::http::Request& req, const Json& query);

// The cpu, ram, disk and traffic cards of the host statistics.
JsonList adminDiagnosticsSummaryCards(const Json& stats);

}  // namespace meshd::console
