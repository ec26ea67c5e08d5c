// Rows of the service registry as dictionaries, the small value readers that
// the reads, writes and checks share, and the service and agent lookups.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/services/mutation_error.h"
#include "platform/context.h"
#include "platform/db/rows.h"
#include "platform/db/tx.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::services {

using platform::json::Json;

// The fifteen service columns as texts, in the scanner's order.
extern const std::string_view kServiceRegistryServiceColumns;
// The nineteen agent summary columns as texts.
extern const std::string_view kServiceRegistryAgentColumns;
// The summary columns and the five more times of the full agent record.
extern const std::string_view kServiceRegistryFullAgentColumns;

platform::Result<Json> scanServiceRegistryService(const platform::db::Row& row);
platform::Result<Json> scanServiceRegistryAgentSummary(const platform::db::Row& row);
platform::Result<Json> scanServiceRegistryFullAgent(const platform::db::Row& row);

Json serviceRegistryDecodeJSON(std::string_view text, const Json& fallback);
bool serviceRegistryHasCapability(const Json& value, std::string_view capability);
Json serviceRegistryNullableInt(std::string_view text);
Json serviceRegistryNullableFloat(std::string_view text, const Json& fallback);
std::array<int64_t, 4> serviceRegistryVersionParts(std::string_view text);
bool serviceRegistryVersionLess(std::string_view a, std::string_view b);
std::string stringFromMap(const Json& dict, std::string_view key);
int64_t serviceRegistryLimit(const Json& params, int64_t def, int64_t max);
bool serviceRegistryCommunityAllowed(const Json& params);
// The official flag of a stored or given value, read loosely.
bool serviceRegistryTruthy(const Json& v);

// The service whose service_id or service_uid is the text; nothing when none.
platform::Result<std::optional<Json>> serviceRegistryFindService(frame::App& app,
                                                                 const platform::Context& ctx,
                                                                 std::string_view text);
// The agent by id, or by service and domain when both are given.
platform::Result<std::optional<Json>> serviceRegistryFindAgentByIDOrDomain(frame::App& app,
                                                                           const platform::Context& ctx,
                                                                           std::string_view agentID,
                                                                           std::string_view serviceUID,
                                                                           std::string_view domain);
svcResult<Json> serviceRegistryRequireExistingService(frame::App& app, const platform::Context& ctx,
                                                      std::string_view text);
svcResult<Json> serviceRegistryRequireExistingAgent(frame::App& app, const platform::Context& ctx,
                                                    std::string_view agentID);

// The agent row re-read and locked inside a write transaction; nothing when
// it has gone.
platform::Result<std::optional<Json>> serviceRegistryLockAgentTx(const platform::Context& ctx,
                                                                 platform::db::Tx& tx,
                                                                 std::string_view agentID);
platform::Result<std::optional<Json>> serviceRegistryLockServiceTx(const platform::Context& ctx,
                                                                   platform::db::Tx& tx,
                                                                   std::string_view serviceUID);

}  // namespace meshd::services
