// What the system settings say about storage leases, read one way for every
// user: the block-day price, the escrow wallet, the grace days, and from them
// the coupon answers' price block and the billing configuration in force.
#pragma once

#include <string>

#include "meshd/frame/app.h"
#include "meshd/frame/config.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::zk {

using Json = platform::json::Json;

// The price of one block for one day in units: "fees" -> "storage_lease_block_day"
// as a text or an exact JSON number, canonical integer digits; "1000" when it is
// absent, not an integer, or 0. The coupon price block, billing and the console
// all read the price here, so what users are shown is what they are charged.
std::string storageLeaseBlockDayUnits(const Json& activeSettings);

// The storage-lease escrow wallet: "storage_lease_escrow_wallet" under
// "treasury", then under "wallets", each a text or an exact JSON number,
// trimmed; the first non-empty one, else "".
std::string storageLeaseEscrowWallet(const Json& activeSettings);

// The price block of coupon answers: escrow wallet (null when none), the price in
// units and as QOR, and the settings' revision, hash and source; without
// resolvable settings only the default price and source "unavailable".
Json zkStorageLeaseBillingSettings(frame::App& app, const platform::Context& ctx);

// The configured ZK billing section with the price and grace days of the active
// settings laid over it, normalized; the settings error when they cannot be
// resolved.
platform::Result<frame::ZKBillingConfig> zkBillingConfigFromSystemSettings(frame::App& app,
                                                                            const platform::Context& ctx);

// The configuration in force from given settings (the pure part of the above).
frame::ZKBillingConfig zkBillingConfigFromSettings(const frame::ZKBillingConfig& configured,
                                                   const Json& activeSettings);

// The grace days in force, or the configured ones when the settings cannot be read.
int64_t zkGraceDaysInForce(frame::App& app, const platform::Context& ctx);

}  // namespace meshd::zk
