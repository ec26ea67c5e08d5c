// GET /network/relay/ledger/status: the ledger status snapshot as it stands.
#include <chrono>

#include "meshd/frame/answers.h"
#include "meshd/observability/observability.h"

namespace meshd::observability {

using namespace std::chrono_literals;

void handleRelayLedgerStatus(frame::App& app, platform::http::ResponseWriter& w, frame::Instant start) {
  auto ctx = platform::Context().with_timeout(900ms);
  frame::writeJSON(w, 200, relayLedgerStatusSnapshot(app, ctx), start);
}

void registerHandlers(frame::HandlerTable& table) {
  table.set("/network/relay/ledger/status",
            [](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request&, const Json&,
               frame::Instant start, const frame::RouteSpec&) { handleRelayLedgerStatus(app, w, start); });
}

}  // namespace meshd::observability
