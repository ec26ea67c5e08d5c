// The replication events of delegated spend rule changes ("wallet_dsr" sync
// events), appended inside the transaction of the change they describe.
#pragma once

#include <cstdint>
#include <string_view>

#include "meshd/wallets/delegated_spend_rules.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::wallets {

inline constexpr std::string_view kWalletDSRSyncSource = "wallet_dsr";
inline constexpr std::string_view kWalletDSRCreateEvent = "WALLET_DSR_CREATE";
inline constexpr std::string_view kWalletDSRUpdateStatusEvent = "WALLET_DSR_UPDATE_STATUS";
inline constexpr std::string_view kWalletDSREntityType = "delegated_spend_rule";

// The rule record of a creation event's "payload".
platform::json::Json walletDSRCreateSyncPayload(int64_t ruleID, int64_t updated,
                                                const delegatedSpendRuleInput& in);

// WALLET_DSR_CREATE of a new rule; nothing (and no error) on a relay without
// relay_sync_events.
platform::Status appendWalletDSRCreateSyncEventTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                  int64_t ruleID, int64_t updated,
                                                  const delegatedSpendRuleInput& in);

// WALLET_DSR_UPDATE_STATUS of a status change; likewise.
platform::Status appendWalletDSRUpdateStatusSyncEventTx(const platform::Context& ctx, platform::db::Tx& tx,
                                                        std::string_view walletID, int64_t ruleID,
                                                        std::string_view status, int64_t updated,
                                                        std::string_view signature);

}  // namespace meshd::wallets
