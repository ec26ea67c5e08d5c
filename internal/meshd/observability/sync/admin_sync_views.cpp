// Two read-only operator views built on the sync status document: the
// servers view (GET /network/relay/admin/servers) and the console's
// relay-sync section.
#include <chrono>

#include "meshd/console/view_model.h"
#include "meshd/frame/answers.h"
#include "meshd/observability/sync/admin_sync_views.h"
#include "meshd/observability/observability.h"
#include "meshd/observability/sync/relay_checksums.h"
#include "meshd/observability/sync/storage_health.h"
#include "meshd/observability/sync/sync_matrix.h"
#include "meshd/observability/sync/sync_status_document.h"
#include "meshd/registry/directory/host_directory.h"
#include "meshd/replication/sync_log.h"

namespace meshd::observability {

using platform::json::Json;
using namespace std::chrono_literals;

namespace {

// Both views share the deadline of the operator's other sync views.
constexpr auto kAdminSyncViewDeadline = 2500ms;

Json listOf(std::vector<Json> rows) {
  Json out = Json::array();
  for (auto& r : rows) out.push_back(std::move(r));
  return out;
}

}  // namespace

Json relayAdminServersPayload(frame::App& app, const platform::Context& ctx,
                              const platform::http::Request* req, const Json& options) {
  std::vector<Json> hosts;
  if (app.hotPool()) {
    auto listed = registry::hostList(app, ctx, options);
    if (listed) {
      hosts = std::move(*listed);
    } else {
      hosts.push_back(Json::obj({{"status", "unknown"}, {"last_error", listed.error().message()}}));
    }
  }
  Json network = relaySyncStatusPayload(app, ctx, req, options);
  std::vector<Json> relays;
  if (const Json* peers = network.find("peers"); peers && peers->is_array()) {
    for (const Json& p : peers->as_array())
      if (p.is_object()) relays.push_back(p);
  }
  std::vector<Json> rows = relaySyncAdminStorageRowsWithContext(ctx, hosts, relays);
  return Json::obj(
      {{"ok", true},
       {"schema", std::string(kRelayAdminServersSchema)},
       {"section", "servers"},
       {"network_status", std::move(network)},
       {"hosts", listOf(std::move(rows))},
       {"relays", listOf(std::move(relays))},
       {"mutations", console::consoleMutationsBlock({"host-delete", "storage-write", "relay-admin-write"})}});
}

void handleRelayAdminServers(frame::App& app, platform::http::ResponseWriter& w,
                             const platform::http::Request& req, const Json& options, frame::Instant start) {
  const platform::Context ctx = platform::Context().with_timeout(kAdminSyncViewDeadline);
  frame::writeJSON(w, 200, relayAdminServersPayload(app, ctx, &req, options), start);
}

Json adminRelaySync(frame::App& app, const platform::http::Request& req, const Json& options) {
  const platform::Context ctx = platform::Context().with_timeout(kAdminSyncViewDeadline);
  Json overview = relaySyncStatusPayload(app, ctx, &req, options);
  return Json::obj({{"ok", true},
                    {"section", "relay-sync"},
                    {"schema", std::string(kRelayAdminRelaySyncSchema)},
                    {"overview", std::move(overview)},
                    {"matrix", listOf(relaySyncMatrixRows(app, ctx, 500))},
                    {"checksums", relaySyncChecksumsPayload(app, ctx, options)},
                    {"ledger", relayLedgerStatusSnapshot(app, ctx)},
                    {"update", relayUpdateStatusSnapshot(app, ctx)},
                    {"conflicts", replication::relaySyncConflicts(app, ctx)},
                    {"qor_build_version", app.buildInfo().BuildVersion}});
}

void registerAdminSyncViewHandlers(frame::HandlerTable& table) {
  table.set("/network/relay/admin/servers",
            [](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
               const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleRelayAdminServers(app, w, req, payload, start); });
}

}  // namespace meshd::observability
