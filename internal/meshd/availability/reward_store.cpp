/*
 * Hands out the availability store, or its source label, according to whether the app has a hot
 * pool, and holds the conflict error, exact decimal arithmetic and time default shared with
 * billing. The store keeps a plain pointer to the pool, so the pool must outlive it.
 */
#include "meshd/availability/reward_store.h"

#include <chrono>

#include "meshd/frame/amounts.h"

namespace meshd::availability {

const platform::Error& heartbeatIDConflictError() {
  static const platform::Error err(platform::ErrorCode::Conflict, std::string(kErrHeartbeatIDConflict));
  return err;
}

bool isHeartbeatIDConflict(const platform::Error& err) {
  return platform::wraps(err, heartbeatIDConflictError());
}

std::unique_ptr<AvailabilityRewardStore> availabilityStore(frame::App& app) {
  if (!app.hotPool()) return nullptr;
  return std::make_unique<SQLAvailabilityRewardStore>(*app.hotPool());
}

std::string_view availabilitySource(frame::App& app) {
  return app.hotPool() ? "availability_sql" : "availability_unavailable";
}

// Works on big integers, so a sum past 64 bits stays exact: "18446744073709551615" and "1" give
// "18446744073709551616".
std::optional<std::string> addDecimalStrings(std::string_view a, std::string_view b) {
  auto x = frame::parseNonNegativeBigInt(a), y = frame::parseNonNegativeBigInt(b);
  if (!x || !y) return std::nullopt;
  return frame::BigInt(*x + *y).str();
}

std::optional<std::string> multiplyDecimalStrings(std::string_view a, std::string_view b) {
  auto x = frame::parseNonNegativeBigInt(a), y = frame::parseNonNegativeBigInt(b);
  if (!x || !y) return std::nullopt;
  return frame::BigInt(*x * *y).str();
}

int64_t nonzeroUnix(int64_t t) {
  if (t > 0) return t;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace meshd::availability
