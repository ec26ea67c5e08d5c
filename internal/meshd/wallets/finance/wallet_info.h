// GET /wallet/info: the combined read view of one wallet (balance, a page of
// history, its delegated spend rules and its ZK coupon transactions), its parts
// chosen by "include" and computed one after another under one time limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::wallets {

void handleWalletInfo(frame::App& app, platform::http::ResponseWriter& w, const platform::json::Json& payload,
                      frame::Instant start);

// The text split at every "," with each piece trimmed (empty pieces kept).
std::vector<std::string> splitWalletInfoInclude(std::string_view text);
// The parts to compute in order, duplicates dropped; all four when none is
// named; not ok when a piece names no part.
std::pair<std::vector<std::string>, bool> walletInfoIncludeParts(const platform::json::Json* include);

// The key's value as a decimal integer above 0, else the default.
int64_t parsePayloadPage(const platform::json::Json& payload, std::string_view key, int64_t def);
// "2024-05-01 13:04:05" for Unix microseconds of at least one second, else null.
platform::json::Json walletInfoFormatMicrotime(int64_t micros);

std::string walletInfoRelayWalletID(frame::App& app, const platform::Context& ctx);
platform::Result<platform::json::Json> walletInfoBalance(frame::App& app, const platform::Context& ctx,
                                                         std::string_view walletID);
platform::Result<platform::json::Json> walletInfoTransactions(frame::App& app, const platform::Context& ctx,
                                                              std::string_view walletID, int64_t page);
platform::Result<platform::json::Json> walletInfoTransactionsFromLedger(frame::App& app,
                                                                        const platform::Context& ctx,
                                                                        std::string_view walletID,
                                                                        int64_t page);
platform::Result<platform::json::Json> walletInfoDSRRules(frame::App& app, const platform::Context& ctx,
                                                          std::string_view walletID, std::string_view status);
platform::Result<platform::json::Json> walletInfoZKTransactions(frame::App& app, const platform::Context& ctx,
                                                                std::string_view walletID);

}  // namespace meshd::wallets
