/*
 * Stops an explorer request early when the app has no hot pool, by answering it with a 503.
 */
#include "meshd/explorer/explorer.h"

#include <string>

#include "platform/json/value.h"

namespace meshd::explorer {

// After false the response is already written, so the caller must return without writing. True
// means only that a pool exists; leasing a connection can still fail.
bool explorerReadDBReady(frame::App& app, platform::http::ResponseWriter& w, std::string_view subject,
                         frame::Instant start) {
  if (app.hotPool()) return true;
  using platform::json::Json;
  frame::writeJSON(w, 503,
                   Json::obj({{"error", Json::obj({{"code", "DATABASE_NOT_CONFIGURED"},
                                                   {"message", "database is required for explorer " +
                                                                   std::string(subject)}})}}),
                   start);
  return false;
}

}  // namespace meshd::explorer
