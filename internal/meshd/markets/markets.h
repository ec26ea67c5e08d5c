// What other areas may call of the market registry.
//
// Two libraries, as the service registry: the low one (meshd_markets) holds
// the field rules, signing and event hash (field_rules.h), the configuration
// objects (config_objects.h), the row, its preparations, reads, writes and
// event (market_rows.h); the replication projection replays market events
// through them. The high one (meshd_markets_routes) holds the routes
// (routes/routes.h, routes/read_routes.h), which
// node/ wires.
#pragma once

#include "meshd/markets/config_objects.h"
#include "meshd/markets/field_rules.h"
#include "meshd/markets/market_rows.h"
#include "meshd/markets/mutation_error.h"
#include "meshd/markets/mutation_row.h"
