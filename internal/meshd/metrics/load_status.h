// The load status rule shared by the load view and the console dashboard.
#pragma once

#include <cstdint>
#include <string>

#include "platform/json/value.h"

namespace meshd::metrics {

// The CPU queue percentage: the first present of cpu_queue_percent,
// load_1m_queue_percent and load_1m_percent (0 when none).
double adminLoadCPUQueueValue(const platform::json::Json& cpu);
// "BROKEN" for a queue of 300 or RAM or disk at 95 %, "WARNING" for 100 or 85 %,
// else "OK", which becomes "WARNING" when errors is above 0.
std::string adminLoadStatus(const platform::json::Json& cpu, const platform::json::Json& ram,
                            const platform::json::Json& disk, int64_t errors);

}  // namespace meshd::metrics
