// What other areas may call of the system chain and the system settings.
//
//   BuildSystemChainEntry(...), systemChainEntryID, sortSystemChainEntries,
//   decodeSystemChainPayload                         entry.h
//   SystemChainEntryStore / AppendStore / DraftAppendStore,
//   SQLSystemChainEntryStore, the governance errors   store.h
//   appendSystemChainSyncEventTx, projectSystemChainSyncEvent,
//   ensureSystemChainRelaySyncBackfill                sync.h
//   appendGovernanceProtocolEventTx                   governance_events.h
//   systemSettingsBootstrapFromEnv, networkSystemState,
//   systemSettingsStateFromStore, mergeSettings       settings.h
//   the App's chain state (store, registry projection) state.h
#pragma once

#include "meshd/chain/entry.h"
#include "meshd/chain/governance_events.h"
#include "meshd/chain/settings.h"
#include "meshd/chain/state.h"
#include "meshd/chain/store.h"
#include "meshd/chain/sync.h"
