/*
 * Decides whether an agent may register with a service and which status and approval it gets. The
 * functions only read the JSON rows passed in and write nothing. Admission builds on the
 * official-and-approval rule, whose approval can then serve as the new approval when an existing
 * agent is refreshed.
 */
#include "meshd/services/agent_admission.h"

#include "meshd/frame/coercion.h"
#include "meshd/services/records.h"

namespace meshd::services {

std::pair<bool, std::string> serviceRegistryAgentOfficialAndApproval(const Json& service,
                                                                     std::string_view operatorWalletID) {
  // The check for an empty wallet matters: without it a missing operator would equal a missing
  // owner and count as official.
  const bool official =
      !operatorWalletID.empty() && operatorWalletID == stringFromMap(service, "owner_wallet_id");
  // Only the allowlist mode makes an agent wait, and the service's owner is exempt from it.
  const bool pending = stringFromMap(service, "host_mode") == "allowlist" && !official;
  return {official, pending ? "pending" : "approved"};
}

svcResult<serviceRegistryAgentAdmission> serviceRegistryAdmitAgent(const Json& service,
                                                                   std::string_view operatorWalletID) {
  // Activity is checked first, so an inactive service answers 404 whatever its host mode is.
  if (stringFromMap(service, "status") != "active")
    return svcFail(404, "SERVICE_NOT_FOUND", "Service is not active");
  auto [official, approval] = serviceRegistryAgentOfficialAndApproval(service, operatorWalletID);
  if (stringFromMap(service, "host_mode") == "official_only" && !official)
    return svcFail(403, "SERVICE_HOST_MODE_DENIED", "Only service owner can register official_only agents");
  return serviceRegistryAgentAdmission{official, approval};
}

svcStatus serviceRegistryAgentOwnerDecisionStands(const Json& agent) {
  if (stringFromMap(agent, "approval_status") == "denied" ||
      serviceRegistryTruthy(frame::member(agent, "revoked_by_owner")))
    return svcFail(403, "AGENT_NOT_APPROVED", "Agent was denied or revoked by the service owner");
  return {};
}

std::pair<std::string, std::string> serviceRegistryAgentRefreshState(const Json& existing, bool rotated,
                                                                     std::string_view newApproval) {
  std::string status = stringFromMap(existing, "status");
  // A rotated identity starts again at "pending", as do empty, revoked and banned ones; any other
  // status stays.
  if (status.empty() || status == "revoked" || status == "banned" || rotated) status = "pending";
  std::string approval(newApproval);
  const std::string decided = stringFromMap(existing, "approval_status");
  // With rotated false, a decided "approved" outlasts a new "pending". With rotated true, the new
  // approval counts, and the old one is used only when the new one is empty.
  if (approval.empty() || (!rotated && decided == "approved")) approval = decided;
  return {status, approval};
}

}  // namespace meshd::services
