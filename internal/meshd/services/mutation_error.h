// The error of every service-registry operation and its one JSON envelope,
// {"error": {"code", "message", "details"}} without an "ok" key.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "meshd/frame/answers.h"
#include "platform/error.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::services {

struct serviceRegistryMutationError {
  std::string Code;
  std::string Message;
  int Status = 500;
  platform::json::Json Details = platform::json::Json::object();
};

template <class T>
using svcResult = std::expected<T, serviceRegistryMutationError>;
using svcStatus = std::expected<void, serviceRegistryMutationError>;

std::unexpected<serviceRegistryMutationError> svcFail(int status, std::string_view code,
                                                      std::string_view message);

// A database, deadline or internal failure as its mapped error: SQLSTATEs
// 22001/22P02/23514 400, 23505 409, schema ones 503, a transient one
// (frame::transientSqlState) 503 SERVICE_REGISTRY_TIMEOUT, a deadline or cancellation 503, else 500.
serviceRegistryMutationError serviceRegistryErrorFrom(const platform::Error& err);
std::unexpected<serviceRegistryMutationError> svcFailFrom(const platform::Error& err);
platform::json::Json serviceRegistryInternalErrorDetails(const platform::Error& err);

void writeServiceRegistryMutationError(platform::http::ResponseWriter& w,
                                       const serviceRegistryMutationError& e, frame::Instant start);
// {"error": {"code", "message"}} with the status (the read routes' form).
void writeServiceRegistryReadError(platform::http::ResponseWriter& w, int status, std::string_view code,
                                   std::string_view message, frame::Instant start);

}  // namespace meshd::services
