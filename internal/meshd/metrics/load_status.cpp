/*
 * Rates CPU queue, RAM, disk and errors as one status word, the worst reading deciding.
 */
#include "meshd/metrics/load_status.h"

#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"

namespace meshd::metrics {

using platform::json::Json;

double adminLoadCPUQueueValue(const Json& cpu) {
  for (const char* key : {"cpu_queue_percent", "load_1m_queue_percent", "load_1m_percent"}) {
    const Json& v = frame::member(cpu, key);
    // A present 0 ends the search too; only null passes on to the next key.
    if (!v.is_null()) return frame::relayFloat(v);
  }
  return 0;
}

std::string adminLoadStatus(const Json& cpu, const Json& ram, const Json& disk, int64_t errors) {
  std::string out = "OK";
  const double queue = adminLoadCPUQueueValue(cpu);
  if (queue >= 300) return "BROKEN";
  if (queue >= 100) out = "WARNING";
  for (const Json* part : {&ram, &disk}) {
    const double used = frame::relayFloat(frame::member(*part, "used_percent"));
    if (used >= 95) return "BROKEN";
    // No return yet, since disk may still be worse: RAM 90 and disk 96 give "BROKEN".
    if (used >= 85) out = "WARNING";
  }
  if (out == "OK" && errors > 0) out = "WARNING";
  return out;
}

}  // namespace meshd::metrics
