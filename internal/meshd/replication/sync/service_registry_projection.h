// The service registry's projection inside the apply transaction: the entry
// for every service-registry event type, the service and agent steps and
// the helpers they share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/replication/sync_log.h"
#include "meshd/services/signed_changes.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/json/value.h"

namespace meshd::replication {

relaySyncProjection svcProjected();
relaySyncProjection svcConflict(std::string reason);
relaySyncProjection svcSkipped(std::string reason);
// Nothing when the payload's "canonical" is the change's v2 text; else the
// conflict: the old-text refusal, or the mismatch reason given.
std::optional<relaySyncProjection> svcProjSignedText(const platform::json::Json& payload,
                                                     const services::serviceRegistrySigningTexts& texts,
                                                     std::string_view mismatch);
// The payload's value of the key; null when absent.
const platform::json::Json& serviceRegistryPayloadValue(const platform::json::Json& payload, std::string_view key);
// True when the row's last applied signed time is known and not before this one.
bool serviceRegistryNotNewer(int64_t signedAt, const platform::json::Json& row);

// The service whose service_id or service_uid is the key, locked.
platform::Result<std::optional<platform::json::Json>> serviceRegistryFindServiceTx(const platform::Context& ctx,
                                                                                   platform::db::Tx& tx,
                                                                                   std::string_view key);

platform::Result<relaySyncProjection> projectServiceRegistrySyncEvent(frame::App& app, const platform::Context& ctx,
                                                                      platform::db::Tx& tx, const relaySyncEvent& e);
platform::Result<relaySyncProjection> projectServiceRegistryAgentUpsert(frame::App& app, const platform::Context& ctx,
                                                                        platform::db::Tx& tx, std::string_view eventType,
                                                                        const platform::json::Json& payload,
                                                                        const std::string& signature);
platform::Result<relaySyncProjection> projectServiceRegistryAgentApproval(
    frame::App& app, const platform::Context& ctx, platform::db::Tx& tx, std::string_view eventType,
    const platform::json::Json& envelope, const platform::json::Json& payload, const std::string& signature);
platform::Result<relaySyncProjection> projectServiceRegistryAgentRevoke(frame::App& app, const platform::Context& ctx,
                                                                        platform::db::Tx& tx,
                                                                        const platform::json::Json& envelope,
                                                                        const platform::json::Json& payload,
                                                                        const std::string& signature);

platform::Result<relaySyncProjection> projectMarketRegistrySyncEvent(frame::App& app, const platform::Context& ctx,
                                                                     platform::db::Tx& tx, const relaySyncEvent& e);

}  // namespace meshd::replication
