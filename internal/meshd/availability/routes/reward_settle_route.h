// The local settle route of a day's payout intents: a dry run, or a canary
// execution that pays only when every guard holds, behind the two reward
// switches and the ledger write switch.
#pragma once

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::availability {

// A dry run is asked for by "1", "true", "yes", "on", "dry_run" or "dry-run"
// in the query's dry_run or dry-run, or the payload's dry_run, dry-run or mode;
// or by the payload's dry_run as the JSON boolean true.
bool requestWantsDryRun(const platform::http::Request& req, const platform::json::Json& payload);

void handleNetworkRewardEpochSettle(frame::App& app, platform::http::ResponseWriter& w,
                                    const platform::http::Request& req, const platform::json::Json& payload,
                                    frame::Instant start);

}  // namespace meshd::availability
