// Small pieces of SQL text shared by the ZK statements. Column names come only
// from the fixed statements of this area.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "meshd/frame/timefmt.h"

namespace meshd::zk {

// A timestamptz column as PostgreSQL prints it in UTC ("2025-03-09 10:00:00.5+00"),
// whatever the session's time zone; "" for NULL.
inline std::string sqlUTCText(std::string_view column) {
  return "COALESCE((" + std::string(column) + " AT TIME ZONE 'UTC')::text || '+00', '')";
}

// A timestamptz column as whole microseconds since the epoch.
inline std::string sqlEpochMicros(std::string_view column) {
  return "(extract(epoch FROM " + std::string(column) + ") * 1000000)::bigint";
}

// A time as the parameter text of a timestamptz.
inline std::string timeParam(frame::UtcTime t) {
  return frame::rfc3339NanoUTC(t);
}

inline frame::UtcTime utcFromMicros(int64_t micros) {
  return frame::UtcTime(std::chrono::microseconds(micros));
}

// The clock in UTC to the microsecond, the precision the database keeps, so that
// a time written and the time carried in an event are one value.
inline frame::UtcTime nowUTCMicros() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace meshd::zk
