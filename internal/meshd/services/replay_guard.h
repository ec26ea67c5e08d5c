// Signed registry changes are taken once: created must lie within the
// freshness window (SERVICE_REGISTRY_SIGNED_FRESHNESS_SECONDS, 300) of this
// node's clock, be later than the last signed change applied to the same
// service or agent, and the signature must not be known already, neither
// from this node's events nor from the sync log, where peers' events land.
// created is read as Unix seconds, or milliseconds from 10^12 on, or
// microseconds from 10^15 on.
#pragma once

#include <cstdint>
#include <string_view>

#include "meshd/services/mutation_error.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/json/value.h"

namespace meshd::services {

// 400 SERVICE_SIGNATURE_EXPIRED outside the window.
svcStatus serviceRegistryCheckFreshCreated(int64_t created, std::string_view field);
// 409 SERVICE_SIGNATURE_REPLAYED unless created is later than the stored
// last signed value (a null one passes).
svcStatus serviceRegistryCheckLaterCreated(int64_t created, const platform::json::Json& lastSigned);
// 409 SERVICE_SIGNATURE_REPLAYED when the signature was used before in an
// applied change (a peer's copy not applied here proves nothing).
svcStatus serviceRegistryCheckSignatureUnusedTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                std::string_view signature);

}  // namespace meshd::services
