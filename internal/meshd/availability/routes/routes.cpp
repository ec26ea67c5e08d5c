/*
 * Binds the area's paths to their handlers. Fixed paths go through small lambdas that hand on just
 * the arguments a handler takes. The two epoch rows ending in "*" share one path pattern between
 * several operations, so the functions above the table look at the end of the path to pick the
 * operation, with the day's detail as the fallback.
 */
#include "meshd/availability/routes/routes.h"

#include <string_view>

#include "meshd/availability/routes/billing_routes.h"
#include "meshd/availability/routes/heartbeats.h"
#include "meshd/availability/routes/reward_routes.h"
#include "meshd/availability/routes/reward_settle_route.h"

namespace meshd::availability {

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

// Both methods of the epoch rows choose by path alone.
void handleBillingEpochRow(frame::App& app, ResponseWriter& w, Request& req, const Json&, frame::Instant start,
                           const frame::RouteSpec&) {
  // The suffix is tested first because the detail handler below takes whatever is left.
  if (req.decoded_path.ends_with("/finalize")) return handleNetworkStorageLeaseBillingFinalize(app, w, req, start);
  handleNetworkStorageLeaseBillingEpochDetail(app, w, req, start);
}

// Finalize or settle by the suffix, else the listing of the day.
void handleRewardEpochRow(frame::App& app, ResponseWriter& w, Request& req, const Json& payload,
                          frame::Instant start, const frame::RouteSpec&) {
  // Without these two tests the detail handler would get
  // "/network/rewards/epochs/2024-05-01/finalize" and list for the day "2024-05-01/finalize". Any
  // new operation under this path needs its test before the fallback.
  if (req.decoded_path.ends_with("/finalize")) return handleNetworkRewardEpochFinalize(app, w, req, start);
  // Settle is the one operation of this row that gets the payload, since its limits, allowlists
  // and dry-run wish may come from there.
  if (req.decoded_path.ends_with("/settle")) return handleNetworkRewardEpochSettle(app, w, req, payload, start);
  handleNetworkRewardEpochDetail(app, w, req, start);
}

}  // namespace

// Each row is keyed by its path, and all of them must fit the table's one handler signature, which
// is why unused parameters stay unnamed.
void registerHandlers(frame::HandlerTable& table) {
  table.set("/network/node/heartbeat",
            [](frame::App& app, ResponseWriter& w, Request&, const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleNetworkNodeHeartbeat(app, w, payload, start); });
  table.set("/network/node/heartbeats",
            [](frame::App& app, ResponseWriter& w, Request&, const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleNetworkNodeHeartbeats(app, w, payload, start); });
  table.set("/network/storage-lease/billing/epochs",
            [](frame::App& app, ResponseWriter& w, Request&, const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleNetworkStorageLeaseBillingEpochs(app, w, payload, start); });
  // A path with something after "epochs/" belongs here, while the bare "epochs" path has its own
  // row above.
  table.set("/network/storage-lease/billing/epochs/*", handleBillingEpochRow);
  table.set("/network/storage-lease/billing/charges",
            [](frame::App& app, ResponseWriter& w, Request&, const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleNetworkStorageLeaseBillingCharges(app, w, payload, start); });
  table.set("/network/availability",
            [](frame::App& app, ResponseWriter& w, Request&, const Json&, frame::Instant start,
               const frame::RouteSpec&) { handleNetworkAvailability(app, w, start); });
  // The day is an optional field of the payload here; in the starred row below it is part of the
  // path, so that one passes the request instead.
  table.set("/network/availability/epochs",
            [](frame::App& app, ResponseWriter& w, Request&, const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleNetworkAvailabilityEpochs(app, w, payload, start); });
  table.set("/network/availability/epochs/*",
            [](frame::App& app, ResponseWriter& w, Request& req, const Json&, frame::Instant start,
               const frame::RouteSpec&) { handleNetworkAvailabilityEpochDetail(app, w, req, start); });
  table.set("/network/rewards/epochs",
            [](frame::App& app, ResponseWriter& w, Request&, const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleNetworkRewardEpochs(app, w, payload, start); });
  table.set("/network/rewards/epochs/*", handleRewardEpochRow);
  // The two attestation handlers get no App, so their answers are built from the payload without
  // the area's store or settings being handed to them.
  table.set("/network/storage/delete-attestations",
            [](frame::App&, ResponseWriter& w, Request&, const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleNetworkStorageDeleteAttestations(w, payload, start); });
  table.set("/network/storage/delete-attestation",
            [](frame::App&, ResponseWriter& w, Request&, const Json& payload, frame::Instant start,
               const frame::RouteSpec&) { handleNetworkStorageDeleteAttestation(w, payload, start); });
}

}  // namespace meshd::availability
