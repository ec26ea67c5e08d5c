// What an agent's registration may write, decided by the relay that writes
// it from its own service and agent rows: the route and the replay of a
// peer's event both decide here, so no relay takes a status, an approval or
// the official flag from a request or from the sender of an event.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "meshd/services/mutation_error.h"
#include "platform/json/value.h"

namespace meshd::services {

using platform::json::Json;

// Official and approval of a new agent of the service run by the wallet.
std::pair<bool, std::string> serviceRegistryAgentOfficialAndApproval(const Json& service,
                                                                     std::string_view operatorWalletID);

struct serviceRegistryAgentAdmission {
  bool Official = false;
  std::string Approval;
};
// The service must be active (404 SERVICE_NOT_FOUND "Service is not
// active") and, under host mode official_only, the operator its owner (403
// SERVICE_HOST_MODE_DENIED).
svcResult<serviceRegistryAgentAdmission> serviceRegistryAdmitAgent(const Json& service,
                                                                   std::string_view operatorWalletID);

// 403 AGENT_NOT_APPROVED while the owner's deny or revocation stands.
svcStatus serviceRegistryAgentOwnerDecisionStands(const Json& agent);

// The status and approval that a registration writes over an existing
// agent: a live status of an unchanged identity stays, else "pending"; the
// owner's approval of an unchanged identity stays, else the new agent's.
std::pair<std::string, std::string> serviceRegistryAgentRefreshState(const Json& existing, bool rotated,
                                                                     std::string_view newApproval);

}  // namespace meshd::services
