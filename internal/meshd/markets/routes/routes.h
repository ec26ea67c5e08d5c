// The market routes: the two reads and the three signed writes.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "meshd/markets/market_rows.h"
#include "meshd/markets/mutation_error.h"
#include "platform/http/response_writer.h"

namespace meshd::markets {

void registerHandlers(frame::HandlerTable& table);

void handleMarketRegister(frame::App& app, platform::http::ResponseWriter& w, const Json& request,
                          frame::Instant start);
void handleMarketUpdate(frame::App& app, platform::http::ResponseWriter& w, const Json& request,
                        frame::Instant start);
void handleMarketInit(frame::App& app, platform::http::ResponseWriter& w, const Json& request,
                      frame::Instant start);

// The row to write, checked again against the row as read locked inside
// the transaction (nothing when there is none).
using marketLockedCheck = std::function<mktResult<marketPrepared>(const std::optional<marketMutationRow>& locked)>;
// One transaction: the locked re-check, the single-use signature, the row and
// its event. The prepared change that was written.
mktResult<marketPrepared> writeMarketRegistryMutation(frame::App& app, const platform::Context& ctx,
                                                      std::string_view marketID, std::string_view eventType,
                                                      const marketLockedCheck& check);

void writeMarketMutationError(platform::http::ResponseWriter& w, const marketMutationError& e, frame::Instant start);

}  // namespace meshd::markets
