// POST /wallet/transfer/multiple: up to 100 signed transfers applied together
// as one certified batch, or none of them.
#pragma once

#include <chrono>
#include <cstddef>

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::ledger {

inline constexpr std::size_t kWalletTransferMultipleMaxItems = 100;
// The deadline of a batch is this times its number of transfers.
inline constexpr std::chrono::milliseconds kWalletTransferItemDeadline{5500};

void handleWalletTransferMultiple(frame::App& app, platform::http::ResponseWriter& w,
                                  const platform::http::Request& req, const platform::json::Json& payload,
                                  frame::Instant start);

void registerWalletTransferMultipleHandler(frame::HandlerTable& table);

}  // namespace meshd::ledger
