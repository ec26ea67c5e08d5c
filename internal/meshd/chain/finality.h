// Financial finality: whether money moves only through the certified apply
// engine, and the commit level of a wallet operation under the active policy.
#pragma once

#include <string_view>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::chain {

// Whether the record (or its policy) names the production mode; the switch
// alone is not consulted here.
bool productionFinalityInRecord(const platform::json::Json& record);
// The record's answer, else RELAY_LEDGER_PRODUCTION_FINALITY.
bool productionFinancialFinalityRequired(frame::App& app, const platform::Context& ctx);

// "instant", "budgeted" or "majority" for an amount under a policy.
std::string_view finalityCommitLevel(const platform::json::Json& policy, std::string_view amount);
// The finality policy document of an active record.
platform::json::Json finalityPolicyDocument(const platform::json::Json& record, std::string_view walletID,
                                            std::string_view amount);
platform::json::Json adaptiveFinalityPolicy(frame::App& app, const platform::Context& ctx,
                                            std::string_view walletID, std::string_view amount);

}  // namespace meshd::chain
