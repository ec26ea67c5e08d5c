/*
 * Turns failures of service-registry operations into one error value and writes that value as a
 * JSON response. Refusals decided in code come from svcFail with their own status and code, while
 * platform errors pass through serviceRegistryErrorFrom, which chooses status and code from the
 * SQLSTATE or the error kind and attaches details. The two svcFail functions return
 * std::unexpected, so a caller can return them directly from a function with any svcResult type.
 * The writers at the end only wrap what they are given.
 */
#include "meshd/services/mutation_error.h"

#include <array>

#include "meshd/frame/transient_db_errors.h"

namespace meshd::services {

using platform::json::Json;

// Details start as an empty object, so the envelope shows {} and not null.
std::unexpected<serviceRegistryMutationError> svcFail(int status, std::string_view code,
                                                      std::string_view message) {
  return std::unexpected(
      serviceRegistryMutationError{std::string(code), std::string(message), status, Json::object()});
}

Json serviceRegistryInternalErrorDetails(const platform::Error& err) {
  const std::string& state = err.sqlstate();
  // A SQLSTATE has exactly five characters, so this length tells a database error from the other
  // kinds.
  if (state.size() == 5) {
    Json d = Json::obj({{"reason", "postgres_error"}, {"pg_code", state}});
    if (!err.table().empty()) d["table"] = err.table();
    if (!err.constraint().empty()) d["constraint"] = err.constraint();
    if (!err.server_message().empty()) d["pg_message"] = err.server_message();
    return d;
  }
  if (err.is(platform::ErrorCode::Timeout)) return Json::obj({{"reason", "context_deadline_exceeded"}});
  if (err.is(platform::ErrorCode::Canceled)) return Json::obj({{"reason", "context_canceled"}});
  return Json::obj({{"reason", "internal_error"}});
}

serviceRegistryMutationError serviceRegistryErrorFrom(const platform::Error& err) {
  serviceRegistryMutationError out;
  out.Details = serviceRegistryInternalErrorDetails(err);
  const std::string& state = err.sqlstate();
  struct row {
    std::array<std::string_view, 4> states;
    int status;
    std::string_view code, message;
  };
  // Each row has room for four states; shorter lists are padded with "", which the search skips.
  static constexpr row kRows[] = {
      {{"22001", "22P02", "23514", ""},
       400,
       "SERVICE_REGISTRY_INVALID_VALUE",
       "Service registry value violates schema constraints"},
      {{"23505", "", "", ""}, 409, "SERVICE_REGISTRY_CONFLICT", "Service registry row already exists"},
      {{"42703", "42P01", "42P10", "42883"},
       503,
       "SERVICE_REGISTRY_SCHEMA_MISMATCH",
       "Service registry schema must be migrated before accepting mutations"},
  };
  // This comes before the table, so a state that counts as transient gets the 503 even if a row
  // also lists it.
  if (frame::transientSqlState(state)) {
    out.Status = 503;
    out.Code = "SERVICE_REGISTRY_TIMEOUT";
    out.Message = "Service registry mutation is temporarily unavailable";
    return out;
  }
  // A five-character state found in no row falls through to the 500 below; the error kind is
  // consulted only when there is no such state. The details set above are kept in each case.
  if (state.size() == 5) {
    for (const auto& r : kRows) {
      for (auto s : r.states) {
        if (!s.empty() && s == state) {
          out.Status = r.status;
          out.Code = r.code;
          out.Message = r.message;
          return out;
        }
      }
    }
  } else if (err.is(platform::ErrorCode::Timeout) || err.is(platform::ErrorCode::Canceled)) {
    out.Status = 503;
    out.Code = "SERVICE_REGISTRY_TIMEOUT";
    out.Message = "Service registry mutation timed out";
    return out;
  }
  out.Status = 500;
  out.Code = "SERVICE_REGISTRY_INTERNAL";
  out.Message = "Internal service registry error";
  return out;
}

std::unexpected<serviceRegistryMutationError> svcFailFrom(const platform::Error& err) {
  return std::unexpected(serviceRegistryErrorFrom(err));
}

void writeServiceRegistryMutationError(platform::http::ResponseWriter& w,
                                       const serviceRegistryMutationError& e, frame::Instant start) {
  frame::writeJSON(
      w, e.Status,
      Json::obj({{"error", Json::obj({{"code", e.Code}, {"message", e.Message}, {"details", e.Details}})}}),
      start);
}

// Unlike the mutation form, the body has no "details" key.
void writeServiceRegistryReadError(platform::http::ResponseWriter& w, int status, std::string_view code,
                                   std::string_view message, frame::Instant start) {
  frame::writeJSON(
      w, status,
      Json::obj({{"error", Json::obj({{"code", std::string(code)}, {"message", std::string(message)}})}}),
      start);
}

}  // namespace meshd::services
