// A run of a peer's certified transfers ("certified_wallet_transfer_applied"),
// as one sync page delivers them one after another, applied in one
// serializable transaction: each member's reads go out in one pipeline led by
// the previous member's writes, and the last writes go with the COMMIT. The
// signature checks of the run run side by side before the transaction.
//
// Every event gets the outcome it gets through applyCertifiedWalletTransferEvent
// alone, with the same rows: a refused check leaves it out, a repeat only
// rewrites its applied-tx payload, and a transfer that names a balance hold
// is applied alone between the run's transactions. When a transaction fails
// or one of its members is refused inside it, it is rolled back and its
// members are applied one by one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::ledger {

// One outcome per payload, in order: true when applied now or applied before
// with the same content.
// With leaveBusy, a transfer that another path of this process applies now is
// left out (false), as applyCertifiedWalletTransferEvent leaves it.
// inPlaceDigests: each payload's certifiedInPlaceDigest when the caller worked
// them out already (one per payload), else empty.
std::vector<bool> applyCertifiedWalletTransferEvents(
    frame::App& app, const platform::Context& ctx, const std::vector<platform::json::Json>& payloads,
    bool leaveBusy = false, const std::vector<std::optional<std::string>>& inPlaceDigests = {});

}  // namespace meshd::ledger
