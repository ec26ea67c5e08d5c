// The ledger read routes: GET /wallet/{wallet id}/balance and
// /wallet/{wallet id}/transactions (registry row /wallet/*), and
// /wallet/transactions?wallet_id=...
#pragma once

#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::ledger {

// Expects exactly two segments after the prefix; other shapes and unknown second segments get a
// 404.
void handleWalletDynamic(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                         frame::Instant start);
// Reads the id from params, not from the path, and refuses a blank one with 400.
void handleWalletTransactions(frame::App& app, platform::http::ResponseWriter& w,
                              platform::http::Request& req, const platform::json::Json& params,
                              frame::Instant start);
// Checks the id's form but does not trim it, so callers pass it trimmed.
void handleWalletLedgerBalance(frame::App& app, platform::http::ResponseWriter& w, std::string_view walletID,
                               frame::Instant start);
// The id comes from the caller; limit and cursor are read from the request's query.
void handleWalletLedgerTransactions(frame::App& app, platform::http::ResponseWriter& w,
                                    platform::http::Request& req, std::string_view walletID,
                                    frame::Instant start);

void registerBalanceReadHandlers(frame::HandlerTable& table);

}  // namespace meshd::ledger
