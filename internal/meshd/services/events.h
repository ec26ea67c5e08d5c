// The event writer of the service registry: one service_registry_events row
// and, in the same transaction, one relay sync event (source
// "service_registry") whose id is the event hash.
#pragma once

#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::services {

struct serviceRegistryEventFields {
  std::string ServiceID;
  std::string AgentID;
  std::string PublisherWalletID;
  platform::json::Json Payload = platform::json::Json::object();
  std::string Signature;
  std::string Status = "applied";
  std::string InvalidReason;
};

// The event hash on success. An event stored before (same type, payload and
// signature) is left as it is.
platform::Result<std::string> serviceRegistryAppendEvent(const platform::Context& ctx, platform::db::Tx& tx,
                                                         std::string_view eventType,
                                                         std::string_view serviceUID,
                                                         const serviceRegistryEventFields& fields);

}  // namespace meshd::services
