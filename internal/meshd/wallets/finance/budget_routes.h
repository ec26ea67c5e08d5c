// The HTTP face of fast finance: the spendable balance, the session budget
// (open, status, close, ticket use) and the state of an operation.
#pragma once

#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::wallets {

// The payload's wallet_id, else from_wallet_id, else the query's wallet_id; trimmed.
std::string walletIDFromRequest(const platform::json::Json& payload, const platform::http::Request& req);

void handleWalletSpendableBalance(frame::App& app, platform::http::ResponseWriter& w,
                                  const platform::http::Request& req, const platform::json::Json& payload,
                                  frame::Instant start);
void handleWalletBudgetOpen(frame::App& app, platform::http::ResponseWriter& w,
                            const platform::http::Request& req, const platform::json::Json& payload,
                            frame::Instant start);
void handleWalletBudgetStatus(frame::App& app, platform::http::ResponseWriter& w,
                              const platform::http::Request& req, const platform::json::Json& payload,
                              frame::Instant start);
void handleWalletBudgetClose(frame::App& app, platform::http::ResponseWriter& w,
                             const platform::json::Json& payload, frame::Instant start);
void handleWalletBudgetTicketUse(frame::App& app, platform::http::ResponseWriter& w,
                                 const platform::http::Request& req, const platform::json::Json& payload,
                                 frame::Instant start);
void handleWalletOperationStatus(frame::App& app, platform::http::ResponseWriter& w,
                                 const platform::http::Request& req, frame::Instant start);

// The whole row of the table whose column equals the id, as JSON; null for a
// blank id, without a pool, for a name that is not lower-case letters, digits
// and "_", for a missing table, without a row or on an error. Names come only
// from the fixed pairs of the operation route.
platform::json::Json operationLookup(frame::App& app, const platform::Context& ctx, std::string_view table,
                                     std::string_view column, std::string_view id);

// Binds the budget and operation routes (and wallet info) to their rows.
void registerFinanceHandlers(frame::HandlerTable& table);

}  // namespace meshd::wallets
