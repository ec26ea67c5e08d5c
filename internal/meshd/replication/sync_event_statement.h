// The row appendRelaySyncEventTx (replication.h) inserts, as a statement for
// a caller that sends it in a pipeline with its other writes.
#pragma once

#include <string_view>

#include "platform/db/pipeline.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::replication {

platform::Result<platform::db::Statement> relaySyncEventStatement(std::string_view eventID,
                                                                  std::string_view eventType,
                                                                  const platform::json::Json& payload,
                                                                  std::string_view entityType,
                                                                  std::string_view entityID,
                                                                  std::string_view signature);

}  // namespace meshd::replication
