// The two public reads of the market registry: one active market's
// configuration and the network defaults that clients start from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::markets {

void handleMarketResolve(frame::App& app, platform::http::ResponseWriter& w, const platform::http::Request& req,
                         frame::Instant start);
void handleNetworkDefaults(frame::App& app, platform::http::ResponseWriter& w, frame::Instant start);

// The lower-cased market id of a resolve path; nothing when it is not one.
std::optional<std::string> marketIDFromResolvePath(std::string_view path);
// The active market's configuration as its JSON text (keys in their fixed
// order, stored objects passed through); nothing when no active row.
platform::Result<std::optional<std::string>> fetchMarketConfig(frame::App& app, const platform::Context& ctx,
                                                               std::string_view marketID);
platform::Result<std::vector<std::string>> listSupportedMarkets(frame::App& app, const platform::Context& ctx,
                                                                std::string_view network);
// The ids of MARKET_SUPPORTED_MARKETS once each in first-seen order; an
// error for an id that is not of the market id form.
platform::Result<std::vector<std::string>> marketIDEnvList(const std::string& key);

}  // namespace meshd::markets
