// The read-settlement materializer's settings, read at each use.
#pragma once

#include <cstdint>

#include "meshd/frame/env.h"

namespace meshd::settlement {

// RELAY_READ_SETTLEMENT_MATERIALIZER_ENABLED: only "0" (trimmed) switches it off.
bool readSettlementMaterializerEnabled();
// RELAY_SETTLEMENT_MATERIALIZER_IDLE, default 100 ms, at least 25 ms.
frame::Duration readSettlementMaterializerInterval();
// RELAY_SETTLEMENT_MATERIALIZER_TIMEOUT, default 3 s: one cycle, both stages.
frame::Duration readSettlementMaterializerTimeout();
// RELAY_SETTLEMENT_MATERIALIZER_BATCH within 1 .. 1000, default 100.
int64_t readSettlementMaterializerLimit();
// RELAY_SETTLEMENT_MATERIALIZER_CLAIM_TTL, default 30 s, at least 1 s; and in whole milliseconds.
frame::Duration readSettlementMaterializerClaimTTL();
int64_t readSettlementMaterializerClaimMillis();

}  // namespace meshd::settlement
